// Our socket addresses in the system's own form and back, written once for
// the listener and the connection test on both platforms: the address
// structures are laid out alike by POSIX and Winsock.
#pragma once

#ifdef _WIN32
// Winsock must come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/socket_addr.hpp"

namespace zundar::platform {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr to_native(const net::SocketAddr& a);

// `st` holds an IPv4 or IPv6 address.
net::SocketAddr from_native(const sockaddr_storage& st);

}  // namespace zundar::platform
