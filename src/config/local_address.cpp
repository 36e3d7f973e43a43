/*
 * Turns a config value into a LocalAddress and back into text, bindable addresses, debug output
 * and hash input. Reading tries the full socket address first, then the port form through
 * unspecified_de and parse_u16. The other functions branch on which of the two variant
 * alternatives is held.
 */
#include "config/local_address.hpp"

#include "base/error.hpp"
#include "toml/reader.hpp"

namespace zundar::config {

std::vector<net::SocketAddr> LocalAddress::to_socket_addrs() const {
  if (const auto* e = std::get_if<Explicit>(&v_)) return {e->addr};
  uint16_t port = std::get<Unspecified>(v_).port;
  return {net::SocketAddrV6{net::Ipv6Addr{}, port, 0, 0}, net::SocketAddrV4{net::Ipv4Addr{}, port}};
}

std::string LocalAddress::to_string() const {
  if (const auto* e = std::get_if<Explicit>(&v_)) return net::to_string(e->addr);
  return fmt::format(":{}", std::get<Unspecified>(v_).port);
}

namespace {

// An unsigned 16-bit decimal number, with the messages of the standard
// number parser.
uint16_t parse_u16(const Value& at, std::string_view s) {
  if (s.empty()) fail_at(at, "cannot parse integer from empty string");
  std::string_view digits = s;
  // A lone "+" keeps its sign and so fails below as an invalid digit, while "+80" gives 80.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') fail_at(at, "invalid digit found in string");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // overflow 32 bits: "65536" goes from 6553 to 65536 and fails.
    if (v > 0xffff) fail_at(at, "number too large to fit in target type");
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

uint16_t unspecified_de(const Value& v) {
  std::string s = read_string(v);
  // The empty test must come first, since front() needs at least one character. A bare ":" passes
  // here and fails in parse_u16 as an empty string.
  if (s.empty() || s.front() != ':') fail_at(v, "expected ':' to start unspecified address");
  return parse_u16(v, std::string_view(s).substr(1));
}

LocalAddress read_local_address(const Value& v) {
  if (v.is_string()) {
    if (auto a = net::parse_socket_addr(v.string)) return LocalAddress::explicit_addr(*a);
  }
  try {
    return LocalAddress::unspecified(unspecified_de(v));
  } catch (const Error&) {
    // Only the untagged message is reported, not the second form's.
  }
  fail_at(v, "data did not match any variant of untagged enum LocalAddress");
}

namespace {
// A value shown as it stands, without quotes.
struct Bare {
  std::string text;
};
void debug_fmt(debug::Writer& w, const Bare& b) { w.raw(b.text); }
}  // namespace

void debug_fmt(debug::Writer& w, const LocalAddress& a) {
  if (const auto* e = std::get_if<LocalAddress::Explicit>(&a.variant())) {
    w.tuple("Explicit").element(Bare{net::to_string(e->addr)}).finish();
  } else {
    w.tuple("Unspecified").element(std::get<LocalAddress::Unspecified>(a.variant()).port).finish();
  }
}

void hash_append(Hasher& h, const LocalAddress& a) {
  // The alternative's index goes in first, so Unspecified port 80 feeds 1, 80 and cannot be
  // mistaken for the start of an Explicit address, which feeds 0.
  h.u64(a.variant().index());
  if (const auto* e = std::get_if<LocalAddress::Explicit>(&a.variant())) {
    h.u64(e->addr.index());
    if (const auto* v4 = std::get_if<net::SocketAddrV4>(&e->addr)) {
      h.bytes(v4->ip.octets.data(), v4->ip.octets.size());
      h.u64(v4->port);
    } else {
      const auto& v6 = std::get<net::SocketAddrV6>(e->addr);
      h.bytes(v6.ip.octets.data(), v6.ip.octets.size());
      h.u64(v6.port);
      h.u64(v6.flowinfo);
      h.u64(v6.scope_id);
    }
  } else {
    h.u64(std::get<LocalAddress::Unspecified>(a.variant()).port);
  }
}

}  // namespace zundar::config
