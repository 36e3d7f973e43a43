/*
 * Converts between the program's IPv4 or IPv6 address variant and the system's socket structures.
 * Ports and the IPv6 flow info change between host and network byte order, while address octets
 * are copied as they stand.
 */
#include "sockaddr_native.hpp"

#include <cstring>

namespace zundar::platform {

SockAddr to_native(const net::SocketAddr& a) {
  SockAddr out;
  if (const auto* v4 = std::get_if<net::SocketAddrV4>(&a)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Port 8080 is 0x1F90 and is stored as the bytes 1F 90 on every host.
    sin.sin_port = htons(v4->port);
    std::memcpy(&sin.sin_addr, v4->ip.octets.data(), 4);
    std::memcpy(&out.storage, &sin, sizeof sin);
    out.len = sizeof sin;
  } else {
    const auto& v6 = std::get<net::SocketAddrV6>(a);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(v6.port);
    sin6.sin6_flowinfo = htonl(v6.flowinfo);
    sin6.sin6_scope_id = v6.scope_id;
    std::memcpy(&sin6.sin6_addr, v6.ip.octets.data(), 16);
    std::memcpy(&out.storage, &sin6, sizeof sin6);
    out.len = sizeof sin6;
  }
  return out;
}

net::SocketAddr from_native(const sockaddr_storage& st) {
  if (st.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &st, sizeof sin);
    net::SocketAddrV4 v4;
    std::memcpy(v4.ip.octets.data(), &sin.sin_addr, 4);
    v4.port = ntohs(sin.sin_port);
    return v4;
  }
  // Any family other than AF_INET is read as IPv6, so the caller must pass one of the two.
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &st, sizeof sin6);
  net::SocketAddrV6 v6;
  std::memcpy(v6.ip.octets.data(), &sin6.sin6_addr, 16);
  v6.port = ntohs(sin6.sin6_port);
  v6.flowinfo = ntohl(sin6.sin6_flowinfo);
  v6.scope_id = sin6.sin6_scope_id;
  return v6;
}

}  // namespace zundar::platform
