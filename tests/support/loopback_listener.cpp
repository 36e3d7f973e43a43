#include "loopback_listener.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
#define CLOSE_SOCKET closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using sock_t = int;
#define CLOSE_SOCKET ::close
#endif

#include <stdexcept>

namespace zundar::testing {

namespace {
#ifdef _WIN32
// Winsock must be started before any socket call, so a static object does it ahead of main.
struct Wsa {
  Wsa() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} wsa;
#endif
sock_t s(intptr_t v) { return static_cast<sock_t>(v); }
}  // namespace

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
  // The -1 mark lets the destructor follow an explicit close without closing the handle twice.
  if (sock_ != -1) CLOSE_SOCKET(s(sock_));
  sock_ = -1;
}

bool LoopbackConnection::read_exact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const auto got = ::recv(s(sock_), p, static_cast<int>(n), 0);
    // Zero is an orderly end and a negative value an error; bytes received before either stay in
    // the buffer.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void LoopbackConnection::write_all(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const auto put = ::send(s(sock_), p, static_cast<int>(n), 0);
    if (put <= 0) throw std::runtime_error("send failed");
    p += put;
    n -= static_cast<size_t>(put);
  }
}

LoopbackListener::LoopbackListener() {
  sock_t l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname below reads back its choice.
  a.sin_port = 0;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  sock_ = static_cast<intptr_t>(l);
}

LoopbackListener::~LoopbackListener() { CLOSE_SOCKET(s(sock_)); }

std::unique_ptr<LoopbackConnection> LoopbackListener::accept(int timeout_ms) {
#ifdef _WIN32
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s(sock_), &rd);
  // 2500 ms becomes 2 s and 500000 us.
  timeval tv{timeout_ms / 1000, timeout_ms % 1000 * 1000};
  if (::select(0, &rd, nullptr, nullptr, &tv) <= 0) return nullptr;
#else
  pollfd p{s(sock_), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return nullptr;
#endif
  sock_t c = ::accept(s(sock_), nullptr, nullptr);
  if (c == static_cast<sock_t>(-1)) return nullptr;
  return std::make_unique<LoopbackConnection>(static_cast<intptr_t>(c));
}

}  // namespace zundar::testing
