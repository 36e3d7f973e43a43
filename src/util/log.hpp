// The process-wide log facade: five levels, a target per record (the module
// path of the code that logs) and any number of destinations, each with its
// own level filter. Until destinations are installed, a record costs one
// relaxed atomic load and is dropped unformatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zundar::log {

// From the most to the least severe.
enum class Level { Error = 1, Warn, Info, Debug, Trace };
// Off admits nothing, Trace admits everything.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level l);  // "ERROR", "WARN", ...

// Where lines go: a file appended to, or standard error.
class Output;

struct Destination {
  LevelFilter filter = LevelFilter::Info;
  std::shared_ptr<Output> output;
};

// Standard error (whatever file it has been pointed at).
std::shared_ptr<Output> stderr_output();
// `path` opened for appending and created when missing; fails with the
// system's error.
std::shared_ptr<Output> file_output(const std::string& path);

// Installs the process-wide destinations, once. A second call fails with
// "logger already installed".
void install(std::vector<Destination> destinations);

namespace detail {
extern std::atomic<int> max_level;  // the most verbose filter installed
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, fmt::format(f, std::forward<Args>(args)...));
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

// The line of one record: "<UTC time>: <LEVEL> [<target>] <message>\n".
std::string format_line(Level level, std::string_view target, std::string_view message);

// For tests: forgets the installed destinations so that install may run again.
void uninstall_for_tests();

// For tests: replaces the installed destinations (or none) for the lifetime
// of the object and collects every record that passes `filter`.
class Capture {
 public:
  explicit Capture(LevelFilter filter = LevelFilter::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Record> records() const;
  // Whether some record's message equals `message`.
  bool contains(std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> previous_;
};

}  // namespace zundar::log
