/*
 * Tests whether a TCP connection to an address can be opened within a time limit, by a
 * non-blocking connect and a select, and returns the error's text or nullopt once connected.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "sockaddr_native.hpp"
#include "system.hpp"
#include "tcp.hpp"

namespace zundar::platform {

std::optional<std::string> tcp_connect_test(const net::SocketAddr& addr,
                                            std::chrono::milliseconds limit) {
  // Runs once per process, even with concurrent first calls; the result is kept, so a failed start
  // fails every later call too.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return error_text(WSANOTINITIALISED);
  const SockAddr native = to_native(addr);
  SOCKET s = ::socket(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return error_text(WSAGetLastError());
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  std::optional<std::string> result;
  if (::connect(s, native.get(), native.len) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      result = error_text(code);
    } else {
      // Winsock reports a failed connect in the exception set, not the writable one, so both are
      // watched.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // Whole seconds, then the rest in microseconds: 1500 ms gives 1 and 500000.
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
