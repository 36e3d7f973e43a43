// A listening address: a full socket address, or a port alone that stands
// for the wildcard addresses of both families.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/socket_addr.hpp"
#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {

struct Value;

class LocalAddress {
 public:
  struct Explicit {
    net::SocketAddr addr;
    bool operator==(const Explicit&) const = default;
  };
  struct Unspecified {
    uint16_t port = 0;
    bool operator==(const Unspecified&) const = default;
  };

  // Unspecified with port 0.
  LocalAddress() : v_(Unspecified{0}) {}
  LocalAddress(Explicit e) : v_(e) {}
  LocalAddress(Unspecified u) : v_(u) {}
  static LocalAddress unspecified(uint16_t port) { return Unspecified{port}; }
  static LocalAddress explicit_addr(net::SocketAddr a) { return Explicit{a}; }

  const std::variant<Explicit, Unspecified>& variant() const { return v_; }
  bool is_explicit() const { return std::holds_alternative<Explicit>(v_); }

  // Explicit: its address. Unspecified with port p: [::]:p, then 0.0.0.0:p.
  std::vector<net::SocketAddr> to_socket_addrs() const;

  // ":port" for Unspecified, the socket address's text for Explicit.
  std::string to_string() const;

  bool operator==(const LocalAddress&) const = default;

 private:
  std::variant<Explicit, Unspecified> v_;
};

// Reads a LocalAddress: a socket address in text form, else the ":port" form;
// neither fails with "data did not match any variant of untagged enum
// LocalAddress".
LocalAddress read_local_address(const Value& v);

// The ":port" form alone: fails with "expected ':' to start unspecified
// address" or the number's message ("invalid digit found in string", ...).
uint16_t unspecified_de(const Value& v);

// "Explicit(127.0.0.1:80)" / "Unspecified(9942)".
void debug_fmt(debug::Writer& w, const LocalAddress& a);
void hash_append(Hasher& h, const LocalAddress& a);

}  // namespace zundar::config

template <>
struct std::hash<zundar::config::LocalAddress> {
  size_t operator()(const zundar::config::LocalAddress& a) const { return zundar::hash_of(a); }
};

template <>
struct fmt::formatter<zundar::config::LocalAddress> : fmt::formatter<std::string_view> {
  auto format(const zundar::config::LocalAddress& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
