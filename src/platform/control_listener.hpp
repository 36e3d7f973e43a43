// The daemon's control channel: a local, connection-oriented byte stream on
// which clients send one text per connection.
//
// Windows: a named pipe (duplex, byte mode, unlimited instances, 512-byte
// buffers, default security, remote clients rejected). Its first instance is
// created as the first instance of that name, so a process already holding
// the name makes creation fail instead of receiving our requests; the name is
// never left without an instance afterwards.
//
// POSIX: a Unix-domain stream socket at a file-system path (never the
// abstract namespace), readable and writable by its owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zundar::platform {

// `\\.\pipe\zundar` on Windows; "zundar.sock" on POSIX, which resolves
// against the working directory, the installation directory.
std::string default_control_name();

// One accepted client connection, server side.
class ControlConnection {
 public:
  explicit ControlConnection(intptr_t h) : h_(h) {}
  ControlConnection(ControlConnection&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  ControlConnection& operator=(ControlConnection&&) = delete;
  ControlConnection(const ControlConnection&) = delete;
  ~ControlConnection();

  // Up to `n` bytes; 0 once the client has closed its end. Fails with the
  // system's error.
  size_t read(char* buf, size_t n);

 private:
  intptr_t h_;
};

class ControlListener {
 public:
  // Creates the listener; fails with the system's error unchanged. On POSIX a
  // socket file left behind by an earlier process is replaced, but only when
  // nothing answers on it; any other file at the path is left alone.
  static ControlListener create(const std::string& name);

  ControlListener(ControlListener&& o) noexcept
      : name_(std::move(o.name_)), h_(std::exchange(o.h_, -1)) {}
  ControlListener& operator=(ControlListener&&) = delete;
  ControlListener(const ControlListener&) = delete;
  ~ControlListener();

  // Waits for the next client. Fails with the system's error.
  ControlConnection accept();
  const std::string& name() const { return name_; }

 private:
  ControlListener(std::string name, intptr_t h) : name_(std::move(name)), h_(h) {}
  std::string name_;
  intptr_t h_;  // the instance waiting for the next client (Windows), the socket (POSIX)
};

// The client side: connects to a listener, writes, and closes.
class ControlClient {
 public:
  // Fails with the system's error (kind NotFound when nothing listens there
  // on Windows, or the socket file is missing on POSIX).
  static ControlClient connect(const std::string& name);

  ControlClient(ControlClient&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  ControlClient& operator=(ControlClient&&) = delete;
  ControlClient(const ControlClient&) = delete;
  ~ControlClient() { close(); }

  void write_all(std::string_view text);
  // Closing ends the text: the server acts on it only then.
  void close();

 private:
  explicit ControlClient(intptr_t h) : h_(h) {}
  intptr_t h_;
};

// Connects, writes `text` and closes.
void send_control_text(const std::string& name, std::string_view text);

}  // namespace zundar::platform
