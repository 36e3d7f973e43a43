// A small, deterministic hash for configuration records: every field is fed
// in declaration order, so values that compare equal hash alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundar {

// 64-bit FNV-1a over the bytes that the values are fed as.
class Hasher {
 public:
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, sizeof b);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The overloads for plain values; records add `hash_append(Hasher&, const T&)`
// in their own namespace.
inline void hash_append(Hasher& h, bool v) { h.u64(v ? 1 : 0); }
inline void hash_append(Hasher& h, uint64_t v) { h.u64(v); }
inline void hash_append(Hasher& h, uint32_t v) { h.u64(v); }
inline void hash_append(Hasher& h, uint16_t v) { h.u64(v); }
inline void hash_append(Hasher& h, int32_t v) {
  h.u64(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline void hash_append(Hasher& h, std::string_view s) {
  h.u64(s.size());
  h.bytes(s.data(), s.size());
}
inline void hash_append(Hasher& h, const std::string& s) { hash_append(h, std::string_view(s)); }

template <class T>
void hash_append(Hasher& h, const std::optional<T>& v) {
  hash_append(h, v.has_value());
  if (v) hash_append(h, *v);
}
template <class T>
void hash_append(Hasher& h, const std::vector<T>& v) {
  h.u64(v.size());
  for (const auto& e : v) hash_append(h, e);
}
template <class K, class V>
void hash_append(Hasher& h, const std::map<K, V>& m) {
  h.u64(m.size());
  for (const auto& [k, v] : m) {
    hash_append(h, k);
    hash_append(h, v);
  }
}

// The hash of one value, for std::hash specialisations.
template <class T>
size_t hash_of(const T& v) {
  Hasher h;
  hash_append(h, v);
  return static_cast<size_t>(h.value());
}

}  // namespace zundar
