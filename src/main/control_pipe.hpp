// The daemon's side of the control pipe: an accept thread that serves each
// client on a thread of its own, turns the one text the client sends into a
// command and hands it on. Nothing is ever written back to a client.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zundar::main_windows {

enum class ControlCommand { Reload, Stop };

// Hands a command on, normally by sending it on the core's channel. Throws
// when it cannot (the receiving side is gone); the exception's text is
// logged.
using ControlSink = std::function<void(ControlCommand)>;

// The most of a connection's text that is kept; the rest is read and
// dropped, and such a text is never a command.
inline constexpr size_t kMaxControlText = 64 * 1024;

// One connection's text as it is kept.
struct ControlText {
  std::string bytes;
  bool truncated = false;  // more than kMaxControlText bytes came
};

// Reads with `read` (bytes into the buffer given, 0 at the client's end)
// until the end, keeping at most kMaxControlText bytes; a character cut at
// that bound is dropped whole. Fails with `read`'s error, or with the UTF-8
// check's error when the kept bytes are no UTF-8.
ControlText read_control_text(const std::function<size_t(char*, size_t)>& read);

// The command a text stands for: exactly "SIGHUP", "SIGINT" or "SIGTERM",
// case-sensitive and untrimmed, and never a truncated text.
std::optional<ControlCommand> control_command(const ControlText& text);

// Creates the listener named `name` (platform::default_control_name() in the
// daemon) and starts its accept thread, which is never joined and runs for
// the life of the process. Each connection thread gets its own copy of
// `sink`. Fails with the system's error, unchanged, when the listener
// cannot be created.
void serve_control_pipe(const std::string& name, ControlSink sink);

}  // namespace zundar::main_windows
