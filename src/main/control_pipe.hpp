// The daemon's side of the control pipe: an accept thread that serves each
// client on a thread of its own, turns the one text the client sends into a
// command and hands it on. Nothing is ever written back to a client.
#pragma once

#include <cstddef>
#include <functional>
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

// Creates the listener named `name` (platform::default_control_name() in the
// daemon) and starts its accept thread, which is never joined and runs for
// the life of the process. Each connection thread gets its own copy of
// `sink`. Fails with the system's error, unchanged, when the listener
// cannot be created.
void serve_control_pipe(const std::string& name, ControlSink sink);

}  // namespace zundar::main_windows
