// libFuzzer target: whatever a client of the metrics endpoint sends. One
// endpoint on a loopback port serves every input; each input is one
// connection that sends the bytes after the first and ends its side. With
// bit 0 of the first byte clear the client reads the whole answer, which must
// be the fixed head and a body of the length it names; with it set the client
// resets the connection at once instead, and the next input checks that the
// endpoint still answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/socket_addr.hpp"
#include "plugin/prometheus/endpoint.hpp"

namespace {

using zundar::plugin::prometheus::Prometheus;
using zundar::plugin::prometheus::PrometheusConfig;
using zundar::plugin::prometheus::ServerTimeouts;

void check(bool ok) {
  if (!ok) std::abort();
}

uint16_t endpoint_port() {
  static const std::unique_ptr<Prometheus> endpoint = [] {
    PrometheusConfig cfg;
    cfg.address =
        zundar::config::LocalAddress::explicit_addr(zundar::net::SocketAddrV4{{{127, 0, 0, 1}}, 0});
    ServerTimeouts t;
    t.read = std::chrono::milliseconds(2000);
    t.drain = std::chrono::milliseconds(200);
    t.drain_quiet = std::chrono::milliseconds(20);
    return std::make_unique<Prometheus>(std::move(cfg), t);
  }();
  return std::visit([](const auto& a) { return a.port; }, endpoint->local_addr());
}

// A client that sees nothing from the endpoint for this long takes it as a
// stall.
constexpr std::chrono::seconds kStall{10};

bool interrupted(ssize_t rc) { return rc < 0 && errno == EINTR; }

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0);
  timeval tv{kStall.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  // The fuzzer's timer interrupts system calls now and then. An interrupted
  // connect goes on by itself: wait for its outcome rather than take the
  // interruption for a failure of the endpoint.
  check(errno == EINTR);
  const auto until = std::chrono::steady_clock::now() + kStall;
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    check(left.count() > 0);
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (interrupted(rc)) continue;
    check(rc == 1);
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  return fd;
}

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain;version=0.0.4\r\nContent-Length: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool reset = (data[0] & 1) != 0;
  const int fd = connect_to(endpoint_port());
  // The endpoint may answer and close before every byte is out; a failed
  // send is no fault of the endpoint.
  for (size_t at = 1; at < size;) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (interrupted(n)) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return 0;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  // An interrupted receive starts its wait anew, so the stall is measured
  // here from the last bytes that came.
  auto stall_at = std::chrono::steady_clock::now() + kStall;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (interrupted(n)) {
      check(std::chrono::steady_clock::now() < stall_at);
      continue;
    }
    check(n >= 0);  // no reset, no stall
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    stall_at = std::chrono::steady_clock::now() + kStall;
  }
  ::close(fd);
  check(answer.starts_with(kHead));
  const size_t end = answer.find("\r\n\r\n");
  check(end != std::string::npos);
  const std::string length = answer.substr(kHead.size(), end - kHead.size());
  check(std::stoul(length) == answer.size() - end - 4);
  return 0;
}
