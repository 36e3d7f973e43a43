/*
 * Decides from environment settings and the kind of standard output whether to colour, and wraps
 * text in the given sequence and a reset.
 */
#include "util/term_colors.hpp"

#include "platform/system.hpp"

namespace zundar::term {

bool colors_rule(const std::optional<std::string>& clicolor_force,
                 const std::optional<std::string>& no_color,
                 const std::optional<std::string>& clicolor, bool terminal) {
  // The order sets the precedence: forcing wins over no_color and over output that is no terminal.
  // An empty value forces too.
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  if (!terminal) return false;
  return !clicolor || *clicolor != "0";
}

bool colors_on() {
  return colors_rule(platform::get_env("CLICOLOR_FORCE"), platform::get_env("NO_COLOR"),
                     platform::get_env("CLICOLOR"),
                     platform::is_terminal(platform::StdStream::Out));
}

std::string paint(std::string_view sgr, std::string_view text, bool colored) {
  // Without colour the text comes back unchanged, with no reset added.
  if (!colored) return std::string(text);
  std::string out;
  out.reserve(sgr.size() + text.size() + kReset.size());
  out.append(sgr).append(text).append(kReset);
  return out;
}

}  // namespace zundar::term
