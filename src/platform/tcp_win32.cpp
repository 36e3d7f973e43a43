#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "system.hpp"
#include "tcp.hpp"

namespace zundar::platform {

std::optional<std::string> tcp_connect_test(const net::SocketAddr& addr,
                                            std::chrono::milliseconds limit) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return error_text(WSANOTINITIALISED);
  sockaddr_storage ss{};
  int len = 0;
  if (const auto* v4 = std::get_if<net::SocketAddrV4>(&addr)) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(v4->port);
    std::memcpy(&sa->sin_addr, v4->ip.octets.data(), 4);
    len = sizeof *sa;
  } else {
    const auto& v6 = std::get<net::SocketAddrV6>(addr);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(v6.port);
    sa->sin6_flowinfo = htonl(v6.flowinfo);
    sa->sin6_scope_id = v6.scope_id;
    std::memcpy(&sa->sin6_addr, v6.ip.octets.data(), 16);
    len = sizeof *sa;
  }
  SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return error_text(WSAGetLastError());
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  std::optional<std::string> result;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      result = error_text(code);
    } else {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{static_cast<long>(limit.count() / 1000),
                 static_cast<long>((limit.count() % 1000) * 1000)};
      const int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r == SOCKET_ERROR) {
        result = error_text(WSAGetLastError());
      } else if (r == 0) {
        result = error_text(WSAETIMEDOUT);
      } else if (FD_ISSET(s, &failed)) {
        int err = 0;
        int el = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el);
        result = error_text(err != 0 ? err : WSAECONNREFUSED);
      }
    }
  }
  closesocket(s);
  return result;
}

}  // namespace zundar::platform
