/*
 * Checks, repairs, decodes and trims UTF-8 text held in plain byte strings. width() and
 * second_ok() hold the rules for lead and second bytes, and both validate() and decode() go by
 * them, so the two agree on what is well formed. check() turns a fault from validate() into an
 * Error, and lossy() uses it to step over bad bytes. trim() falls back on decode() and is_space()
 * only when an end of the text is not ASCII.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "base/error.hpp"

namespace zundar::utf8 {

namespace {

size_t width(unsigned char b) {
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only code points past U+10FFFF,
  // so they get width 0 like continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether `second` may follow the lead byte `first` (overlongs, surrogates
// and code points past U+10FFFF are excluded here).
bool second_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    // ED followed by A0 or more would encode U+D800 to U+DFFF, the surrogates.
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return cont(second);
  }
}

}  // namespace

std::optional<Utf8Fault> validate(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Nearly all text we check is ASCII: skip it eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the code below then goes on byte
      // by byte up to it.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t w = width(p[i]);
    if (w == 0) return Utf8Fault{i, 1};
    // No error length means the text ended inside a sequence that was good so far, so more input
    // could complete it.
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    if (!second_ok(p[i], p[i + 1])) return Utf8Fault{i, 1};
    for (size_t k = 2; k < w; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      // k counts the good bytes before the bad one, which is not part of the fault and may start a
      // new sequence: E2 82 41 gives length 2.
      if (!cont(p[i + k])) return Utf8Fault{i, k};
    }
    i += w;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) { return !validate(s); }

void check(std::string_view s) {
  auto f = validate(s);
  if (!f) return;
  if (f->error_len) {
    throw Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f->error_len,
                            f->valid_up_to),
                ErrorKind::InvalidData);
  }
  throw Error(fmt::format("incomplete utf-8 byte sequence from index {}", f->valid_up_to),
              ErrorKind::InvalidData);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto f = validate(s);
    if (!f) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, f->valid_up_to));
    out += "\xEF\xBF\xBD";
    // Each fault becomes one U+FFFD, however many bytes it spans, and a sequence cut off at the
    // end takes the rest of the text. For 'a', FF, 'b' the skip is 1 + 1 and the loop goes on at
    // 'b'.
    size_t skip = f->valid_up_to + f->error_len.value_or(s.size() - f->valid_up_to);
    s.remove_prefix(skip);
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Gives the length of the text without a sequence cut off at its end, for text that arrives in
// pieces. For 'a', E2, 82 the lead byte is 2 from the end but needs 3, so the result is 1. It
// looks only at the tail and does not validate the text.
size_t without_cut_sequence(std::string_view s) {
  const size_t n = s.size();
  // A sequence is at most 4 bytes: its lead byte is among the last four.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (i >= n) return 0;
  size_t w = width(p[i]);
  // A cut-off sequence also returns 0, as malformed bytes do, and cp is left unchanged in both
  // cases.
  if (w == 0 || i + w > n) return 0;
  if (w == 1) {
    cp = p[i];
    return 1;
  }
  if (!second_ok(p[i], p[i + 1])) return 0;
  for (size_t k = 2; k < w; ++k) {
    if (!cont(p[i + k])) return 0;
  }
  static constexpr unsigned char lead_mask[5] = {0, 0, 0x1F, 0x0F, 0x07};
  // The mask strips the length bits of the lead byte, and each further byte adds six bits: E2 82
  // AC gives 2, then 0x82, then 0x20AC.
  char32_t v = p[i] & lead_mask[w];
  for (size_t k = 1; k < w; ++k) v = (v << 6) | (p[i + k] & 0x3F);
  cp = v;
  return w;
}

std::string_view trim(std::string_view s) {
  // ASCII ends, the usual case: no decoding needed.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // ASCII bytes at both ends are not white space by now, so nothing is left to trim.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 &&
                    static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  // Leading white space.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    size_t w = decode(s, start, cp);
    if (w == 0 || !is_space(cp)) break;
    start += w;
  }
  // Trailing: walk back to the start of each code point.
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && cont(static_cast<unsigned char>(s[b])) && end - b < 4) --b;
    char32_t cp = 0;
    size_t w = decode(s, b, cp);
    // The decoded width has to cover exactly the bytes walked back over; stray continuation bytes
    // fail this and end the trimming.
    if (w != end - b || !is_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Copies the bytes as they are, with no check that they are valid UTF-8.
std::u8string to_u8string(std::string_view s) {
  return std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size());
}

std::string from_u8string(std::u8string_view s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace zundar::utf8
