/*
 * Connects to a server over IPv4 or IPv6 and exchanges bytes with blocking calls, hiding the
 * differences between Winsock and POSIX. The constructor either yields a connected socket or
 * throws, and the other methods work on that one handle. Reads are bounded by a receive timeout
 * set on the socket just before each recv, so a later read replaces the limit of an earlier one.
 * After a reset the handle is gone and no further call may use it.
 */
#include "tcp_test_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <stdexcept>

namespace zundar::testing {

namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kBad = INVALID_SOCKET;
void close_sock(Sock s) { closesocket(s); }
struct WinsockInit {
  WinsockInit() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
// The local static starts Winsock on the first call only.
void init() { static WinsockInit once; }
void set_timeout(Sock s, std::chrono::milliseconds t) {
  DWORD ms = static_cast<DWORD>(t.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int kSendFlags = 0;
#else
using Sock = int;
constexpr Sock kBad = -1;
void close_sock(Sock s) { ::close(s); }
void init() {}
// A zero timeout means waiting without limit to the socket layer, so callers must pass a positive
// one. 1500 ms becomes 1 s and 500000 us.
void set_timeout(Sock s, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
// Sending to a closed connection then returns an error instead of raising SIGPIPE, which would end
// the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

Sock sock(intptr_t h) { return static_cast<Sock>(h); }

}  // namespace

TcpTestClient::TcpTestClient(const net::SocketAddr& addr, int receive_buffer) {
  init();
  sockaddr_storage st{};
  int len = 0;
  if (const auto* v4 = std::get_if<net::SocketAddrV4>(&addr)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(v4->port);
    // The octets are already in network order and are copied as they are; only the port needs
    // htons.
    std::memcpy(&sin.sin_addr, v4->ip.octets.data(), 4);
    std::memcpy(&st, &sin, sizeof sin);
    len = sizeof sin;
  } else {
    const auto& v6 = std::get<net::SocketAddrV6>(addr);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(v6.port);
    std::memcpy(&sin6.sin6_addr, v6.ip.octets.data(), 16);
    std::memcpy(&st, &sin6, sizeof sin6);
    len = sizeof sin6;
  }
  Sock s = ::socket(st.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kBad) throw std::runtime_error("socket failed");
  // Set before connecting, because the TCP window scale is settled in the handshake.
  if (receive_buffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&st), len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close_sock(s);
    throw std::runtime_error("connect failed");
  }
  h_ = static_cast<intptr_t>(s);
}

TcpTestClient::~TcpTestClient() {
  if (h_ != -1) close_sock(sock(h_));
}

bool TcpTestClient::send(std::string_view data) {
  while (!data.empty()) {
    // The cap of 1 MiB keeps the length within an int; 3 MiB takes at least three rounds.
    auto n = ::send(sock(h_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)),
                    kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TcpTestClient::shutdown_write() {
#ifdef _WIN32
  ::shutdown(sock(h_), SD_SEND);
#else
  ::shutdown(sock(h_), SHUT_WR);
#endif
}

std::string TcpTestClient::read_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[65536];
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would give 0, which lifts the
    // limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    set_timeout(sock(h_), left);
    auto n = ::recv(sock(h_), buf, sizeof buf, 0);
    // End of stream, timeout and error all end the loop, and what was gathered so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TcpTestClient::read_some(size_t n, std::chrono::milliseconds limit) {
  set_timeout(sock(h_), limit);
  std::string out(n, '\0');
  // A single recv, so the result may be shorter than `n` even when more is on its way.
  auto got = ::recv(sock(h_), out.data(), static_cast<int>(n), 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool TcpTestClient::has_data(std::chrono::milliseconds limit) {
  set_timeout(sock(h_), limit);
  char c = 0;
  // An end of stream makes recv return 0 and so counts as no data.
  return ::recv(sock(h_), &c, 1, MSG_PEEK) == 1;
}

void TcpTestClient::reset() {
  linger l{};
  // Lingering for zero seconds makes the close drop unsent data and send a reset.
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(sock(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close_sock(sock(h_));
  // Keeps the destructor from closing the handle again.
  h_ = -1;
}

// Binds to port 0, reads the port the system chose and closes the socket. The port is not reserved
// afterwards, so use it promptly.
uint16_t free_loopback_port() {
  init();
  Sock s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
  close_sock(s);
  return ntohs(sin.sin_port);
}

}  // namespace zundar::testing
