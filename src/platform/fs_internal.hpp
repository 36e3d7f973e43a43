// What the two file-system backends share: their own helpers, named the
// same in both, and the code around the file lock written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace zundar::platform::fs_internal {

// `name` in the folder of `path` (its text up to the last separator).
std::string beside(const std::string& path, const std::string& name);

// A short name of its own for the temporary file that replaces `target`
// under its lock, the same for one target each time.
std::string held_temp_name(const std::string& target);

// The failure of a commit whose temporary file is no longer its own: another
// writer took the lock of `target` meanwhile and made the file at `temp`.
Error temp_taken_over(const std::string& temp, const std::string& target);

// The failure of a commit whose target no longer holds what was read: a
// program that takes no lock has rewritten it in place meanwhile.
Error changed_meanwhile(const std::string& target);

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the code units of
// `s`: short, fixed names from names of any length.
template <class C>
std::string hash_hex(std::basic_string_view<C> s) {
  uint64_t hash = 14695981039346656037ull;
  for (C c : s) {
    hash ^= static_cast<std::make_unsigned_t<C>>(c);
    hash *= 1099511628211ull;
  }
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4)
    hex[static_cast<size_t>(i)] = "0123456789abcdef"[hash & 15];
  return hex;
}

}  // namespace zundar::platform::fs_internal
