/*
 * Settles colouring by the first switch that decides, so the order of the tests is their
 * precedence; `paint` never looks at the environment and relies on the caller's `colored`.
 */
#include "term_colors.hpp"

#include "platform/system.hpp"

namespace zundar::term {

bool colors_on() {
  const auto no_color = platform::get_env("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  const auto force = platform::get_env("CLICOLOR_FORCE");
  if (force && !force->empty() && *force != "0") return true;
  // An unset CLICOLOR is an empty optional, unequal to "0", so the terminal decides.
  if (platform::get_env("CLICOLOR") == std::optional<std::string>("0")) return false;
  return platform::is_terminal(platform::StdStream::Out);
}

std::string paint(std::string_view sgr, std::string_view text, bool colored) {
  if (!colored) return std::string(text);
  std::string out;
  out.reserve(sgr.size() + text.size() + kReset.size());
  out.append(sgr).append(text).append(kReset);
  return out;
}

}  // namespace zundar::term
