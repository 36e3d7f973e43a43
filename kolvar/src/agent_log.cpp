/*
 * Filters log records, formats them and writes them to standard error. A single process-wide
 * logger holds the filter and the colour choice; init fills it, and until then only errors pass,
 * uncoloured. A record is tested twice: enabled judges its level and target before the message
 * need be built, then write tests the message text against the optional expression. init replaces
 * the logger's contents without a lock, so it belongs before any thread that logs.
 */
#include "agent_log.hpp"

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>

#include "platform/system.hpp"
#include "text.hpp"

namespace kolvar::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumeration.
  return "ERROR";
}

namespace {

// Case is ignored but the whole word must match: "WARN" is a level, "warning" is not.
std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  for (const auto& [name, level] : names) {
    if (ascii_iequals(s, name)) return level;
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Empty pieces are kept and the result has at least one element, so callers may read index 0 even
// for empty text. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t k = s.find(sep);
    out.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return out;
    s.remove_prefix(k + 1);
  }
}

}  // namespace

// With "info,net=debug/fail", records up to Info pass, those of targets starting with "net" up to
// Debug, and each message must also match "fail".
Filter Filter::parse(std::string_view spec, std::vector<std::string>& warnings) {
  Filter f;
  auto slash = split(spec, '/');
  if (slash.size() > 2) {
    warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    // The whole text is dropped here, usable directives included.
    f.directives_.push_back({"", LevelFilter::Error});
    return f;
  }
  for (std::string_view part : split(slash[0], ',')) {
    part = trim_ascii(part);
    if (part.empty()) continue;
    auto eq = split(part, '=');
    std::string target;
    LevelFilter level;
    if (eq.size() == 1) {
      // A lone word is tried as a level first, and then applies to every target through the empty
      // one; otherwise it names a target that passes at all levels.
      if (auto l = parse_level(part)) {
        level = *l;
      } else {
        target = std::string(part);
        level = LevelFilter::Trace;
      }
    } else if (eq.size() == 2) {
      std::string_view lvl = trim_ascii(eq[1]);
      target = std::string(eq[0]);
      // "target=" names no level; it is not the target alone (every level).
      if (auto l = parse_level(lvl)) {
        level = *l;
      } else {
        warnings.push_back(fmt::format("invalid logging spec '{}'", lvl));
        continue;
      }
    } else {
      warnings.push_back(fmt::format("invalid logging spec '{}'", part));
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    bool replaced = false;
    // Targets stay unique this way, so enabled cannot meet two matches of equal length.
    for (auto& d : f.directives_) {
      if (d.target == target) {
        d.level = level;
        replaced = true;
      }
    }
    if (!replaced) f.directives_.push_back({std::move(target), level});
  }
  if (slash.size() == 2) {
    try {
      f.matcher_ = std::make_shared<const Regex>(Regex::compile(slash[1]));
    } catch (const RegexError& e) {
      // The directives still hold; without a matcher every message passes matches.
      warnings.push_back(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
  // Nothing usable given: errors only.
  if (f.directives_.empty()) f.directives_.push_back({"", LevelFilter::Error});
  return f;
}

// Targets match as plain prefixes, so "net" also covers "network", and the empty target covers
// everything. If no directive matches, even errors are held back. Off is 0, below every level, so
// it passes nothing.
bool Filter::enabled(Level level, std::string_view target) const {
  // The directive with the longest matching target decides.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

bool Filter::matches(std::string_view message) const {
  if (!matcher_) return true;
  return matcher_->search(message);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::string_view timestamp, bool colour) {
  // Indexed by the level's number, which starts at 1; the empty entry fills slot 0.
  static constexpr std::string_view level_colour[] = {"",         "\x1b[1;31m", "\x1b[33m",
                                                      "\x1b[32m", "\x1b[34m",   "\x1b[36m"};
  const std::string_view reset = "\x1b[0m";
  std::string line;
  line.reserve(message.size() + 48);
  if (colour) line += "\x1b[90m";
  line += "[";
  if (colour) line += reset;
  line += timestamp;
  line += ' ';
  // Padded before the colour codes go in, as their bytes would count towards the width of five.
  std::string name = fmt::format("{:<5}", level_name(level));
  if (colour) {
    line += level_colour[static_cast<int>(level)];
    line += name;
    line += reset;
  } else {
    line += name;
  }
  line += ' ';
  line += target;
  if (colour) line += "\x1b[90m";
  line += "]";
  if (colour) line += reset;
  line += ' ';
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

bool stderr_colour_on() {
  namespace platform = zundar::platform;
  auto no_color = platform::get_env("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  auto force = platform::get_env("CLICOLOR_FORCE");
  // A variable that is set but empty differs from "0" and so turns colour on.
  if (force && *force != "0") return true;
  auto clicolor = platform::get_env("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  if (!platform::is_terminal(platform::StdStream::Err)) return false;
  auto term = platform::get_env("TERM");
  // Here clicolor, if set, is known not to be "0", so it outweighs a dumb terminal.
  return !term || *term != "dumb" || clicolor || platform::get_env("CI");
}

namespace {
struct Logger {
  Filter filter;
  bool colour = false;
};
// Built on first use, so logging works before init. The empty text gives the errors-only filter
// and no warnings.
Logger& logger() {
  static Logger l = [] {
    std::vector<std::string> ignored;
    return Logger{Filter::parse("", ignored), false};
  }();
  return l;
}

std::string now_utc() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(t));
}
}  // namespace

// Warnings go straight to standard error, past the new filter, which might otherwise hide them.
void init(std::string_view spec) {
  std::vector<std::string> warnings;
  logger().filter = Filter::parse(spec, warnings);
  logger().colour = stderr_colour_on();
  if (logger().colour) zundar::platform::enable_console_colors();
  for (const auto& w : warnings)
    zundar::platform::write_stderr("warning: " + w + ", ignoring it\n");
}

bool enabled(Level level, std::string_view target) {
  return logger().filter.enabled(level, target);
}

// The level is not tested here: a direct caller has to ask enabled first, as the log template
// does. The expression sees the bare message, without the prefix or indentation.
void write(Level level, std::string_view target, std::string_view message) {
  if (!logger().filter.matches(message)) return;
  zundar::platform::write_stderr(format_line(level, target, message, now_utc(), logger().colour));
}

}  // namespace kolvar::log
