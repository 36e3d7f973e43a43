/*
 * Parses and prints IPv4 and IPv6 addresses, alone or with a port. The parse functions run a
 * Cursor over the text: small reads for numbers and groups build up the addresses, and the public
 * functions then demand that nothing is left over. A failed parse gives an empty optional, never
 * an exception. The to_string() functions go the other way and choose one spelling for each
 * address.
 */
#include "base/socket_addr.hpp"

#include <fmt/format.h>

namespace zundar::net {

namespace {

// A cursor over the text; every read either consumes what it matched or
// leaves the position where it was.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // A decimal number of at most `max_digits` digits (0: any number) not
  // above `max`; leading zeros only when allowed.
  std::optional<uint64_t> decimal(size_t max_digits, uint64_t max, bool leading_zeros) {
    size_t start = i;
    uint64_t v = 0;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops without failing, so a further digit stays unread: "1234" with a limit of 3 yields
      // 123, and the caller then trips over the 4.
      if (max_digits != 0 && n == max_digits) break;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++n;
      ++i;
      // Checking after each digit also keeps v from overflowing, since the limits passed here fit
      // in 32 bits. For a port, "65536" passes at 6553 and fails at the last digit.
      if (v > max) {
        i = start;
        return std::nullopt;
      }
    }
    // A lone "0" is accepted, while "01" is refused unless leading zeros are allowed.
    if (n == 0 || (!leading_zeros && n > 1 && s[start] == '0')) {
      i = start;
      return std::nullopt;
    }
    return v;
  }

  std::optional<uint16_t> hex_group() {
    size_t start = i;
    unsigned v = 0;
    size_t n = 0;
    // Four hex digits fill exactly 16 bits. A fifth is left unread and makes the caller fail.
    while (i < s.size() && n < 4) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        break;
      v = v * 16 + d;
      ++n;
      ++i;
    }
    if (n == 0) {
      i = start;
      return std::nullopt;
    }
    return static_cast<uint16_t>(v);
  }

  std::optional<Ipv4Addr> ipv4() {
    size_t start = i;
    Ipv4Addr a;
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0 && !eat('.')) {
        i = start;
        return std::nullopt;
      }
      auto v = decimal(3, 255, false);
      if (!v) {
        i = start;
        return std::nullopt;
      }
      a.octets[k] = static_cast<uint8_t>(*v);
    }
    return a;
  }

  // Reads up to `limit` groups separated by ':' into `groups`; returns how
  // many. An IPv4 tail counts as two groups and ends the list.
  size_t groups(uint16_t* groups, size_t limit, bool& ipv4_tail) {
    ipv4_tail = false;
    size_t n = 0;
    while (n < limit) {
      size_t before = i;
      // From the second group on, the separator is read together with its group; if no group
      // follows, both are given back. That leaves the "::" in "1::2" whole for ipv6() to find.
      if (n > 0 && !eat(':')) break;
      // An IPv4 tail needs room for two groups.
      if (n + 2 <= limit) {
        size_t at = i;
        if (auto v4 = ipv4()) {
          groups[n] = static_cast<uint16_t>(v4->octets[0] << 8 | v4->octets[1]);
          groups[n + 1] = static_cast<uint16_t>(v4->octets[2] << 8 | v4->octets[3]);
          ipv4_tail = true;
          return n + 2;
        }
        i = at;
      }
      auto g = hex_group();
      if (!g) {
        i = before;
        break;
      }
      groups[n++] = *g;
    }
    return n;
  }

  std::optional<Ipv6Addr> ipv6() {
    size_t start = i;
    uint16_t head[8];
    bool ipv4_tail = false;
    size_t head_n = groups(head, 8, ipv4_tail);
    uint16_t all[8] = {};
    // Eight groups fill the address, so no "::" may follow; with fewer, one is required.
    if (head_n == 8) {
      std::copy(head, head + 8, all);
    } else {
      // An IPv4 part may only end the address.
      if (ipv4_tail || !(eat(':') && eat(':'))) {
        i = start;
        return std::nullopt;
      }
      uint16_t tail[8];
      // The "::" stands for at least one group, so head and tail together hold at most seven. In
      // "fe80::1" the head is one group, the tail may have six, and its single group lands in
      // all[7]; the groups between stay zero.
      size_t tail_n = groups(tail, 7 - head_n, ipv4_tail);
      std::copy(head, head + head_n, all);
      std::copy(tail, tail + tail_n, all + (8 - tail_n));
    }
    Ipv6Addr a;
    for (size_t k = 0; k < 8; ++k) {
      a.octets[2 * k] = static_cast<uint8_t>(all[k] >> 8);
      a.octets[2 * k + 1] = static_cast<uint8_t>(all[k] & 0xff);
    }
    return a;
  }

  std::optional<uint16_t> port() {
    if (!eat(':')) return std::nullopt;
    // Leading zeros are allowed, so ":080" reads as port 80.
    auto v = decimal(0, 0xffff, true);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
  }
};

}  // namespace

std::optional<Ipv4Addr> parse_ipv4(std::string_view s) {
  Cursor c{s};
  auto a = c.ipv4();
  if (!a || !c.done()) return std::nullopt;
  return a;
}

std::optional<Ipv6Addr> parse_ipv6(std::string_view s) {
  Cursor c{s};
  auto a = c.ipv6();
  if (!a || !c.done()) return std::nullopt;
  return a;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
  {
    Cursor c{s};
    if (auto ip = c.ipv4()) {
      auto port = c.port();
      if (port && c.done()) return SocketAddrV4{*ip, *port};
    }
  }
  // Starts again from the beginning of the text. A text that failed as IPv4 with a port is
  // normally turned away by the missing '['.
  Cursor c{s};
  if (!c.eat('[')) return std::nullopt;
  auto ip = c.ipv6();
  if (!ip) return std::nullopt;
  uint32_t scope = 0;
  if (c.eat('%')) {
    // The scope id is a number; an interface name such as "%eth0" is refused.
    auto v = c.decimal(0, 0xffffffffULL, true);
    if (!v) return std::nullopt;
    scope = static_cast<uint32_t>(*v);
  }
  if (!c.eat(']')) return std::nullopt;
  auto port = c.port();
  if (!port || !c.done()) return std::nullopt;
  // The text form has no place for flowinfo, so it is set to 0.
  return SocketAddrV6{*ip, *port, 0, scope};
}

std::string to_string(const Ipv4Addr& a) {
  return fmt::format("{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
}

std::string to_string(const Ipv6Addr& a) {
  uint16_t g[8];
  for (size_t k = 0; k < 8; ++k) {
    g[k] = static_cast<uint16_t>(a.octets[2 * k] << 8 | a.octets[2 * k + 1]);
  }
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", a.octets[12], a.octets[13], a.octets[14],
                       a.octets[15]);
  }
  // The longest run of zero groups; only a run of two or more is shortened.
  size_t best = 0, best_len = 0;
  for (size_t k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    size_t len = 0;
    while (k + len < 8 && g[k + len] == 0) ++len;
    // The strict comparison keeps the first of equal runs.
    if (len > best_len) {
      best = k;
      best_len = len;
    }
    k += len;
  }
  std::string out;
  auto put = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (k > from) out += ':';
      out += fmt::format("{:x}", g[k]);
    }
  };
  // 1:0:0:2:0:0:0:3 prints as "1:0:0:2::3". When all groups are zero both put() calls add nothing
  // and "::" remains. A single zero group is written out as 0.
  if (best_len > 1) {
    put(0, best);
    out += "::";
    put(best + best_len, 8);
  } else {
    put(0, 8);
  }
  return out;
}

std::string to_string(const SocketAddr& a) {
  if (const auto* v4 = std::get_if<SocketAddrV4>(&a)) {
    return fmt::format("{}:{}", to_string(v4->ip), v4->port);
  }
  const auto& v6 = std::get<SocketAddrV6>(a);
  if (v6.scope_id != 0) {
    // The brackets keep the colons of the address apart from the one before the port.
    return fmt::format("[{}%{}]:{}", to_string(v6.ip), v6.scope_id, v6.port);
  }
  return fmt::format("[{}]:{}", to_string(v6.ip), v6.port);
}

}  // namespace zundar::net
