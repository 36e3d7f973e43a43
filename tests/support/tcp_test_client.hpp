// A blocking loopback TCP client for tests of the servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/socket_addr.hpp"

namespace zundar::testing {

class TcpTestClient {
 public:
  // Connects; fails the calling test's process with an exception on error.
  // A `receive_buffer` size (bytes, 0 for the system's) keeps a client that
  // reads slowly from taking much of an answer in at once.
  explicit TcpTestClient(const net::SocketAddr& addr, int receive_buffer = 0);
  ~TcpTestClient();
  TcpTestClient(const TcpTestClient&) = delete;
  TcpTestClient& operator=(const TcpTestClient&) = delete;

  // Whether every byte went out (false once the server has closed).
  bool send(std::string_view data);
  void shutdown_write();
  // Everything up to the server's end of stream, or up to `limit` passing.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Up to `n` bytes, waiting at most `limit`; empty on timeout or end.
  std::string read_some(size_t n, std::chrono::milliseconds limit);
  // Whether bytes came within `limit`; they stay to be read.
  bool has_data(std::chrono::milliseconds limit);
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  intptr_t h_ = -1;
};

// The free-port probe: a port on 127.0.0.1 nothing listened on a moment ago.
uint16_t free_loopback_port();

}  // namespace zundar::testing
