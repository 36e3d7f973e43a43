// A TCP listener on 127.0.0.1 with a port the system picks, and its accepted
// connections: the far end of the client connections under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zundar::testing {

class LoopbackConnection {
 public:
  explicit LoopbackConnection(intptr_t sock) : sock_(sock) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // False when the peer closed first.
  bool read_exact(void* buf, size_t n);
  void write_all(const void* buf, size_t n);
  void write_all(const std::vector<uint8_t>& b) { write_all(b.data(), b.size()); }
  void close();

 private:
  intptr_t sock_;
};

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Waits at most `timeout_ms` for a connection; null when none came.
  std::unique_ptr<LoopbackConnection> accept(int timeout_ms = 10000);

 private:
  intptr_t sock_;
  uint16_t port_ = 0;
};

}  // namespace zundar::testing
