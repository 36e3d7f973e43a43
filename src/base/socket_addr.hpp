// IPv4 and IPv6 socket addresses and their standard text form.
//
// Our own parser and formatter: the platforms' inet_pton/inet_ntop differ in
// what they accept (leading zeros, scope ids) and how they print, and the
// configuration needs one text form that reads back to an equal value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zundar::net {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};
  bool operator==(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};
  bool operator==(const Ipv6Addr&) const = default;
};

struct SocketAddrV4 {
  Ipv4Addr ip;
  uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
};

struct SocketAddrV6 {
  Ipv6Addr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;
  bool operator==(const SocketAddrV6&) const = default;
};

using SocketAddr = std::variant<SocketAddrV4, SocketAddrV6>;

// Dotted decimal: four numbers 0-255 without leading zeros.
std::optional<Ipv4Addr> parse_ipv4(std::string_view s);
// Groups of one to four hex digits, at most one "::" standing for one or
// more zero groups, optionally ending in a dotted IPv4 address.
std::optional<Ipv6Addr> parse_ipv6(std::string_view s);
// "a.b.c.d:port" or "[ipv6]:port" or "[ipv6%scope]:port", with decimal port
// and scope id.
std::optional<SocketAddr> parse_socket_addr(std::string_view s);

std::string to_string(const Ipv4Addr& a);
// Lower-case hex, the longest run of two or more zero groups as "::" (the
// first of equal runs), an IPv4-mapped address as "::ffff:a.b.c.d".
std::string to_string(const Ipv6Addr& a);
// "a.b.c.d:port", or "[ipv6]:port" with "%scope" inside the brackets when the
// scope id is not 0.
std::string to_string(const SocketAddr& a);

}  // namespace zundar::net
