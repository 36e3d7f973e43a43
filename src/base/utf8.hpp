// UTF-8 text helpers that do not depend on the C locale.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zundar::utf8 {

// Where and how a byte string stops being UTF-8.
struct Utf8Fault {
  size_t valid_up_to;
  // Length of the bad sequence; empty when the input ends inside a sequence.
  std::optional<size_t> error_len;
};

std::optional<Utf8Fault> validate(std::string_view s);
bool is_valid(std::string_view s);
// Fails with "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}" (kind InvalidData).
void check(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy(std::string_view s);

// Unicode White_Space.
bool is_space(char32_t cp);
// Decodes the code point at `s[i]` into `cp`; returns its length, or 0 for an
// invalid sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp);
// The length of `s` without a UTF-8 sequence cut off at its end (the head
// of a longer text): a complete last sequence, or invalid bytes, are kept.
size_t without_cut_sequence(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Full Unicode lower-casing, the same under every locale (İ becomes i and a
// combining dot, a capital sigma at the end of a word the final form ς).
// Invalid bytes are kept as they are.
std::string to_lower(std::string_view s);

std::u8string to_u8string(std::string_view s);
std::string from_u8string(std::u8string_view s);

}  // namespace zundar::utf8
