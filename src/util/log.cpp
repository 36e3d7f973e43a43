/*
 * Turns log records into lines and hands them to the installed destinations through spdlog sinks.
 * install and Capture each build a Dispatcher, and set_dispatcher publishes it together with
 * detail::max_level, which the header's enabled check reads before anything is formatted. A record
 * that passes reaches dispatch, which takes its own reference to the current Dispatcher and offers
 * the record to each sink whose level admits it. dispatcher_mu guards the current Dispatcher and
 * the installed flag, and is not held while sinks write.
 */
#include "util/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace zundar::log {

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
  return "?";
}

class Output {
 public:
  virtual ~Output() = default;
  // Receives one whole formatted line, its line feed included.
  virtual void write(std::string_view line) = 0;
};

namespace {

class StderrOutput : public Output {
 public:
  void write(std::string_view line) override { platform::write_stderr(line); }
};

class FileOutput : public Output {
 public:
  explicit FileOutput(const std::string& path) : file_(path) {}
  void write(std::string_view line) override { file_.write_all(line); }

 private:
  platform::AppendFile file_;
};

// Mapped case by case because the scales run in opposite directions: Level grows with verbosity,
// spdlog's levels grow with severity.
spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

spdlog::level::level_enum to_spdlog(LevelFilter f) {
  // The cast relies on both enums numbering Error to Trace as 1 to 5; Off is 0 and has no Level,
  // so it is handled first.
  return f == LevelFilter::Off ? spdlog::level::off : to_spdlog(static_cast<Level>(f));
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    // Also takes trace itself, the one result of to_spdlog for a valid Level that has no case
    // above.
    default:
      return Level::Trace;
  }
}

// "%*": the level in capitals as the daemon writes it.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags, so each flag must be able to copy
  // itself.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  // Always a bare line feed, also on Windows; the time in UTC.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                       std::string("\n"));
  // The flag is added before the pattern is set because set_pattern resolves the flags at once. A
  // Warn record "up" with target "net" ends in "UTC: WARN [net] up".
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S UTC: %* [%n] %v");
  return f;
}

// One destination: its level filter, the shared formatter layout, and a
// lock around each whole line written to its output.
class DestinationSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DestinationSink(std::shared_ptr<Output> out) : out_(std::move(out)) {
    set_formatter_(make_formatter());
  }

 protected:
  // base_sink calls this with its mutex held, which also covers formatter_. An exception from
  // write passes up to dispatch, which reports it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    out_->write(std::string_view(buf.data(), buf.size()));
  }
  // Nothing is held back here: each line has already gone to the output.
  void flush_() override {}

 private:
  std::shared_ptr<Output> out_;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Capture::Record> snapshot() {
    std::lock_guard lk(records_mu_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(records_mu_);
    // The message holds only views that end with the logging call, so the record copies the text.
    records_.push_back({from_spdlog(msg.level),
                        std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::mutex records_mu_;
  std::vector<Capture::Record> records_;
};

// Not changed once published, so threads can read it without a lock.
struct Dispatcher {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  // The largest filter among the sinks. 0 equals Off, and since levels start at 1, enabled then
  // rejects every record.
  int max_level = 0;
};

std::mutex dispatcher_mu;
std::shared_ptr<const Dispatcher> dispatcher;
bool installed = false;

// Both values change under one lock, so two callers cannot leave the level of one with the sinks
// of the other. The relaxed store is enough because dispatch fetches the sinks under the lock and
// checks their levels again.
void set_dispatcher(std::shared_ptr<const Dispatcher> d) {
  std::lock_guard lk(dispatcher_mu);
  detail::max_level.store(d ? d->max_level : 0, std::memory_order_relaxed);
  dispatcher = std::move(d);
}

// The returned reference keeps the sinks alive even if another thread replaces the dispatcher
// meanwhile.
std::shared_ptr<const Dispatcher> current_dispatcher() {
  std::lock_guard lk(dispatcher_mu);
  return dispatcher;
}

}  // namespace

namespace detail {

std::atomic<int> max_level{0};

void dispatch(Level level, std::string_view target, std::string_view message) {
  auto d = current_dispatcher();
  // The dispatcher may have been removed after the caller's enabled check.
  if (!d) return;
  // Built once for all sinks, so they show the same time for the record.
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : d->sinks) {
    // max_level admits what the most verbose sink wants. With filters Warn (2) and Debug (4) it is
    // 4, so an Info record (3) gets this far and only the Debug sink takes it.
    if (!sink->should_log(msg.level)) continue;
    try {
      sink->log(msg);
    } catch (const std::exception& e) {
      // A destination that cannot be written must not stop the daemon.
      platform::write_stderr(fmt::format("Error writing log record: {}\n", e.what()));
    }
  }
}

}  // namespace detail

std::shared_ptr<Output> stderr_output() { return std::make_shared<StderrOutput>(); }

std::shared_ptr<Output> file_output(const std::string& path) {
  return std::make_shared<FileOutput>(path);
}

void install(std::vector<Destination> destinations) {
  auto d = std::make_shared<Dispatcher>();
  for (auto& dest : destinations) {
    auto sink = std::make_shared<DestinationSink>(std::move(dest.output));
    sink->set_level(to_spdlog(dest.filter));
    d->sinks.push_back(std::move(sink));
    d->max_level = std::max(d->max_level, static_cast<int>(dest.filter));
  }
  {
    // This scope must end before set_dispatcher, which locks the same non-recursive mutex. A throw
    // here leaves the current destinations in place.
    std::lock_guard lk(dispatcher_mu);
    if (installed) throw Error("logger already installed");
    installed = true;
  }
  set_dispatcher(std::move(d));
}

void uninstall_for_tests() {
  {
    std::lock_guard lk(dispatcher_mu);
    installed = false;
  }
  set_dispatcher(nullptr);
}

// Uses the destinations' layout but needs none installed; the time is that of the call.
std::string format_line(Level level, std::string_view target, std::string_view message) {
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buf;
  make_formatter()->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

struct Capture::State {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

Capture::Capture(LevelFilter filter) : state_(std::make_shared<State>()) {
  // previous_ is a pointer to void because Dispatcher is known only in this source file, and that
  // conversion needs the const removed. The destructor puts it back.
  previous_ = std::const_pointer_cast<Dispatcher>(current_dispatcher());
  state_->sink->set_level(to_spdlog(filter));
  auto d = std::make_shared<Dispatcher>();
  d->sinks.push_back(state_->sink);
  d->max_level = static_cast<int>(filter);
  set_dispatcher(std::move(d));
}

// Restores what was current at construction, level included, so nested captures must end in
// reverse order.
Capture::~Capture() { set_dispatcher(std::static_pointer_cast<const Dispatcher>(previous_)); }

std::vector<Capture::Record> Capture::records() const { return state_->sink->snapshot(); }

// Compares whole messages, without target or level, on a copy of the records.
bool Capture::contains(std::string_view message) const {
  for (const auto& r : records()) {
    if (r.message == message) return true;
  }
  return false;
}

}  // namespace zundar::log
