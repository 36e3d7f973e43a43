// Log records on standard error, one line each, with a filter taken from
// OCF_RESKEY_loglevel.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regex.hpp"

namespace kolvar::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };
// Off lets nothing through; otherwise records up to this level pass.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level l);  // "ERROR", "WARN", ...

class Filter {
 public:
  // Directives separated by commas: a level, a target, or target=level,
  // optionally followed by "/" and a regular expression a message must
  // contain a match of. Parts that do not parse are left out and described
  // in `warnings` (each "invalid logging spec '...'" or "invalid regex
  // filter - ..."). An empty filter text lets errors only through.
  static Filter parse(std::string_view spec, std::vector<std::string>& warnings);

  bool enabled(Level level, std::string_view target) const;
  bool matches(std::string_view message) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };
  std::vector<Directive> directives_;
  // The whole message is searched, in time linear in its length (messages
  // carry whole tool outputs): see regex.hpp.
  std::shared_ptr<const Regex> matcher_;
};

// The line of one record, with its line break: "[<time> <LEVEL> <target>] "
// and the message, every line break in it followed by four blanks.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::string_view timestamp, bool colour);

// Whether log lines are coloured: NO_COLOR non-empty turns it off, then
// CLICOLOR_FORCE other than "0" on, then CLICOLOR "0" off; otherwise on for a
// terminal unless TERM is "dumb" (CLICOLOR or CI set override that).
bool stderr_colour_on();

// Sets up the process's logger; warnings about the filter text go to
// standard error as "warning: {}, ignoring it".
void init(std::string_view spec);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace kolvar::log
