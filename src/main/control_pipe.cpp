/*
 * Turns text arriving at a named listener into Reload or Stop calls on a sink. serve_control_pipe
 * creates the listener and leaves accept_loop to a detached thread, which starts another detached
 * thread for each client. There serve_connection reads a text to its end, maps it to a command and
 * calls the sink, repeating until an empty text, a read error or a throwing sink ends it.
 */
#include "control_pipe.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "base/utf8.hpp"
#include "main_windows.hpp"
#include "platform/control_listener.hpp"
#include "platform/system.hpp"
#include "util/debug_fmt.hpp"
#include "util/log.hpp"

namespace zundar::main_windows {

namespace {

// A failing accept (out of handles, say) would otherwise spin and flood the
// log.
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

void serve_connection(platform::ControlConnection conn, const ControlSink& sink) {
  for (;;) {
    ControlText text;
    try {
      text = read_control_text([&conn](char* buf, size_t n) { return conn.read(buf, n); });
    } catch (const std::exception& e) {
      log::error(kTarget, "Error in reading from connection: {}", e.what());
      return;
    }
    // The normal way out: after a command or an unknown text the loop reads again, and a client
    // that is done yields nothing.
    if (text.bytes.empty() && !text.truncated) return;
    const auto command = control_command(text);
    if (!command) {
      platform::write_stderr("Unknown signal received: " + debug::escape_controls(text.bytes) +
                             "\n");
      continue;
    }
    try {
      sink(*command);
    } catch (const std::exception& e) {
      log::warn(kTarget,
                "named-pipes-handler: failed to send events (service already shutting down): {}",
                e.what());
      return;
    }
  }
}

void accept_loop(platform::ControlListener listener, const ControlSink& sink) {
  log::debug(kTarget, "named-pipes-handler: waiting for connections on {}", listener.name());
  for (;;) {
    try {
      auto conn = listener.accept();
      std::thread([conn = std::move(conn), sink]() mutable {
        // An exception leaving a thread's function would terminate the whole process, so it stops
        // here.
        try {
          serve_connection(std::move(conn), sink);
        } catch (const std::exception& e) {
          log::error(kTarget, "Error in serving connection: {}", e.what());
        }
      }).detach();
    } catch (const std::exception& e) {
      // Also reached when the system cannot start the thread.
      log::error(kTarget, "Error in accepting incoming connection: {}", e.what());
      std::this_thread::sleep_for(kAcceptRetryPause);
    }
  }
}

}  // namespace

ControlText read_control_text(const std::function<size_t(char*, size_t)>& read) {
  ControlText text;
  char buf[4096];
  for (;;) {
    size_t n = read(buf, sizeof buf);
    if (n == 0) break;
    // With 65000 bytes kept, room is 536: a read of 4096 adds 536 and marks the text truncated.
    // Exactly 65536 bytes still count as whole.
    size_t room = kMaxControlText - text.bytes.size();
    if (n > room) text.truncated = true;
    text.bytes.append(buf, std::min(n, room));
  }
  if (text.truncated) {
    // The cut may fall inside a character: drop that partial character only.
    auto fault = utf8::validate(text.bytes);
    // A fault that has an error_len is left in place, so the check below throws on it.
    if (fault && !fault->error_len) text.bytes.resize(fault->valid_up_to);
  }
  utf8::check(text.bytes);
  return text;
}

// Exact and case-sensitive: no trimming, so "SIGHUP\n" is not a command.
std::optional<ControlCommand> control_command(const ControlText& text) {
  if (text.truncated) return std::nullopt;
  if (text.bytes == "SIGHUP") return ControlCommand::Reload;
  if (text.bytes == "SIGINT" || text.bytes == "SIGTERM") return ControlCommand::Stop;
  return std::nullopt;
}

void serve_control_pipe(const std::string& name, ControlSink sink) {
  // Created before the thread starts, so a failure reaches the caller.
  auto listener = platform::ControlListener::create(name);
  std::thread([listener = std::move(listener), sink = std::move(sink)]() mutable {
    accept_loop(std::move(listener), sink);
  }).detach();
}

}  // namespace zundar::main_windows
