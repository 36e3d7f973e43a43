#include "events/event_source.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "events/start_failures.hpp"
#include "util/child_output.hpp"
#include "util/debug_fmt.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::events {

namespace {

constexpr std::chrono::milliseconds kRestartPause = std::chrono::seconds(2);

// How much of a dropped unterminated line the warning shows: enough to tell
// which record was cut, not a whole flood of bytes.
constexpr size_t kShownCutLine = 200;

// The longest line taken, line end not counted (a carriage return before
// the line feed is part of it): a tool that never ends its line must not
// grow the reader without bound.
constexpr size_t kMaxLine = 1024 * 1024;

// The length of `line` without its line end ("\n" or "\r\n").
size_t without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.size() - 2;
  if (line.ends_with('\n')) return line.size() - 1;
  return line.size();
}

// The start of a line of `size` bytes for the log, from `start`, its first
// bytes (at least kShownCutLine + 1 of them, or the whole line): at most
// kShownCutLine bytes, never ending inside a UTF-8 sequence, control
// characters escaped.
std::string shown_cut_line(std::string_view start, size_t size) {
  std::string_view head = start.substr(0, kShownCutLine);
  if (head.size() < size) {
    // Back off to the start of a sequence: a continuation byte is 10xxxxxx.
    size_t end = head.size();
    while (end > 0 && (static_cast<unsigned char>(start[end]) & 0xC0) == 0x80) --end;
    head = head.substr(0, end);
  }
  std::string shown = debug::escape_controls(utf8::lossy(head));
  if (head.size() < size) shown += fmt::format(" ... ({} bytes more)", size - head.size());
  return shown;
}

std::string shown_cut_line(std::string_view line) { return shown_cut_line(line, line.size()); }

void warn_long_line(std::string_view start, size_t size) {
  log::warn(kEventsTarget, "process_events2: dropping line longer than {} bytes '{}'", kMaxLine,
            shown_cut_line(start, size));
}

void send(const Sender<EventUpdate>& tx, EventUpdate update) {
  try {
    tx.send(std::move(update));
  } catch (const Error& e) {
    throw SendError(e);
  }
}

void send_all(const Sender<EventUpdate>& tx, std::vector<EventUpdate>& updates) {
  try {
    tx.send_all(updates);
  } catch (const Error& e) {
    throw SendError(e);
  }
}

// Asks the tool for fresh statistics now and after every interval, until a
// write fails (the child is gone).
void feed(platform::PipeWriter in, std::chrono::seconds statistics_poll) {
  for (;;) {
    try {
      in.write_all("n\n");
    } catch (const Error& e) {
      log::warn(kEventsTarget, "process_events2: could not update statistics: {}", e.message());
      return;
    }
    std::this_thread::sleep_for(statistics_poll);
  }
}

// Splits the child's output into lines, each with its line end. A line is a
// view into the read buffer, valid until the next call: no copy per line.
// A line longer than kMaxLine is dropped with a warning: once the buffer
// holds more than that without a line end, the rest of the line is read
// and thrown away chunk by chunk, and reading goes on after its end. The
// output ends with the child, even where a process it started holds the
// pipe on and writes to it: what comes after the child's end is not read.
class LineReader {
 public:
  LineReader(platform::PipeReader in, platform::Child& child)
      : in_(std::move(in), child), buf_(kChunk) {}

  // The next line with its line end (or the last bytes before the end of
  // output); false at the end of output.
  bool next(std::string_view& line) {
    for (;;) {
      if (next_buffered(line)) return true;
      if (eof_) return false;
      // Keep the unfinished line at the front and read behind it.
      const size_t rest = end_ - pos_;
      // One byte more than the limit may be the carriage return of a line
      // end whose line feed is still to come.
      if (rest > kMaxLine + 1) {
        skip_long_line();
        continue;
      }
      if (pos_ != 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, rest);
        pos_ = 0;
        end_ = rest;
      }
      if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
      const size_t n = in_.read(buf_.data() + end_, kChunk);
      end_ += n;
      if (n == 0) eof_ = true;
    }
  }

  // The next line as next() gives it, but only when it is already read:
  // false where next() would have to wait for the child.
  bool next_buffered(std::string_view& line) {
    while (take_buffered(line)) {
      const size_t size = without_line_end(line);
      if (size <= kMaxLine) return true;
      warn_long_line(line.substr(0, kShownCutLine + 1), size);
    }
    return false;
  }

 private:
  // The next line in the buffer, whatever its length.
  bool take_buffered(std::string_view& line) {
    const char* const base = buf_.data();
    if (const void* nl = std::memchr(base + pos_, '\n', end_ - pos_)) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      line = std::string_view(base + pos_, stop - pos_);
      pos_ = stop;
      return true;
    }
    if (eof_ && pos_ < end_) {
      line = std::string_view(base + pos_, end_ - pos_);
      pos_ = end_;
      return true;
    }
    return false;
  }

  // Called with more than kMaxLine bytes of one line in the buffer: keeps
  // its start for the warning and drops the rest up to its line end (or
  // the end of output); what follows the line end stays in the buffer.
  void skip_long_line() {
    const std::string start(buf_.data() + pos_, kShownCutLine + 1);
    size_t size = end_ - pos_;
    // Whether the last byte counted may be the carriage return of the line
    // end, which is not counted once its line feed follows.
    bool cr = buf_[end_ - 1] == '\r';
    pos_ = end_ = 0;
    // Give back what the long line made the buffer grow to.
    std::vector<char>(kChunk).swap(buf_);
    for (;;) {
      const size_t n = in_.read(buf_.data(), kChunk);
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (const void* nl = std::memchr(buf_.data(), '\n', n)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        size += at;
        if (at == 0 ? cr : buf_[at - 1] == '\r') --size;
        pos_ = at + 1;
        end_ = n;
        break;
      }
      size += n;
      cr = buf_[n - 1] == '\r';
    }
    warn_long_line(start, size);
  }

  static constexpr size_t kChunk = 64 * 1024;
  child_output::OutputStream in_;
  std::vector<char> buf_;
  size_t pos_ = 0;  // start of the first line not handed out
  size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
};

}  // namespace

KillOnDrop::~KillOnDrop() {
  try {
    child_.kill();
  } catch (...) {
  }
  try {
    child_.wait();
  } catch (...) {
  }
}

void process_events2(const Sender<EventUpdate>& tx, std::chrono::seconds statistics_poll,
                     bool send_flush, const std::function<void()>& started) {
  // Nothing starts once the daemon stops.
  if (wait_timeout_interruptible::is_aborted()) throw Error("Command aborted (shutting down)");
  platform::Command cmd;
  cmd.program = "velksetup";
  cmd.args = {"events2", "--full", "--poll"};
  cmd.std_in = platform::Stdio::Pipe;
  cmd.std_out = platform::Stdio::Pipe;
  // A daemon that dies abruptly must not leave a reader behind for the next
  // start to run beside; and what the tool starts ends with it (KillOnDrop
  // ends its group).
  cmd.end_with_parent = true;
  cmd.own_group = true;
  std::optional<platform::Child> spawned;
  try {
    spawned.emplace(platform::Child::spawn(cmd));
  } catch (Error& e) {
    throw StartError(std::move(e).context(
        "events: process_events2: could not spawn 'velksetup events2 --full --poll'"));
  }
  // Released in reverse order: the reader and its buffer, then the child
  // (killed and reaped), then its entry in the abort list, and only then
  // its handle.
  platform::Child& child = *spawned;
  auto registered = wait_timeout_interruptible::AbortHandleGuard::register_child(child);
  KillOnDrop kill_on_drop(child);
  // A stop that came while the child was being started has ended it
  // already (register_child): no Flush, no line of it, no statistics asked.
  if (wait_timeout_interruptible::is_aborted()) throw Error("Command aborted (shutting down)");
  std::thread(feed, std::move(child.std_in), statistics_poll).detach();
  if (started) started();
  LineReader reader(std::move(child.std_out), child);
  std::string_view line;

  if (send_flush) {
    log::debug(kEventsTarget, "process_events2: sending flush");
    send(tx, EventUpdate(EventUpdate::Flush{}));
  }
  // The lines of one read go to the core together, before the reader
  // waits for more: one lock and at most one wake-up of the core per read
  // instead of per line, and no line held back while the child is quiet.
  std::vector<EventUpdate> batch;
  for (;;) {
    if (!reader.next_buffered(line)) {
      send_all(tx, batch);
      if (!reader.next(line)) {
        log::warn(kEventsTarget, "process_events2: exit");
        throw Error("events: process_events2: exit");
      }
    }
    if (line.back() != '\n') {
      // The child ended in the middle of a record (it died, or was killed
      // mid-write). Taken as a record, the cut line would be merged with
      // defaults in place of its missing keys (no quorum, no disk) and make
      // the promoter stop services that are in fact well; the next child's
      // full dump brings the true state.
      log::warn(kEventsTarget, "process_events2: dropping unterminated last line '{}'",
                shown_cut_line(line));
      continue;
    }
    try {
      utf8::check(line);
    } catch (const Error&) {
      // The lines before the broken one still reach the core.
      send_all(tx, batch);
      throw;
    }
    const std::string_view trimmed = utf8::trim(line);
    if (trimmed == "exists -") continue;
    try {
      batch.push_back(parse_events2_line(trimmed));
    } catch (const Error& e) {
      log::debug(kEventsTarget, "process_events2: could not parse line '{}', because {}",
                 debug::escape_controls(trimmed), debug::escape_controls(e.message()));
    }
  }
}

void events2(Sender<EventUpdate> tx, std::chrono::seconds statistics_poll) {
  bool send_flush = false;
  StartFailures failures;
  const auto started = [&failures] { failures.started(std::chrono::steady_clock::now()); };
  for (;;) {
    log::debug(kEventsTarget, "events2_loop: starting process_events2 loop");
    try {
      process_events2(tx, statistics_poll, send_flush, started);
    } catch (const SendError&) {
      log::debug(kEventsTarget, "events2_loop: send error on chanel, bye");
      throw;
    } catch (const std::exception& e) {
      send_flush = true;
      if (!wait_timeout_interruptible::is_aborted()) {
        if (const auto* start = dynamic_cast<const StartError*>(&e)) {
          failures.failed(*start, std::chrono::steady_clock::now());
        }
        // The pause ends at the stop, which must not see a new child: one
        // started after the stop began would be killed at once, but its
        // Flush would still reach the core.
        if (wait_timeout_interruptible::sleep_unless_aborted(kRestartPause)) continue;
      }
      log::debug(kEventsTarget, "events2_loop: abort signalled, stopping retry");
      if (dynamic_cast<const Error*>(&e) != nullptr) throw;
      throw Error(e.what());
    }
  }
}

}  // namespace zundar::events
