// A TCP client connection: connect with a time limit, read and write whole
// buffers, and a shutdown that any thread may call to wake a blocked read or
// write on every platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zundar::platform {

// "host:port" or "[v6-address]:port" split at the last colon; fails with
// "invalid address '{}'" when there is no port.
std::pair<std::string, std::string> split_host_port(std::string_view address);

class TcpStream {
 public:
  // Resolves `address` ("host:port") and tries the resolved addresses in
  // order, each for at most `timeout`. Fails with the last error.
  static std::unique_ptr<TcpStream> connect(std::string_view address,
                                            std::chrono::milliseconds timeout);

  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Exactly `n` bytes; fails with "connection closed" when the peer closes
  // the connection first or the connection has been shut down.
  void read_exact(void* buf, size_t n);
  void write_all(const void* buf, size_t n);
  // Both directions; a read or write blocked in another thread fails.
  // Errors are ignored. Safe to call while another thread reads.
  void shutdown() noexcept;

  struct Impl;

 private:
  explicit TcpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zundar::platform
