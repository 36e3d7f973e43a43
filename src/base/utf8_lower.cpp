// Unicode lower-casing, from a table generated out of the Unicode character
// database (scripts/gen-unicode-lower.py), so the result never depends on the
// C library's locale.
#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace zundar::utf8 {

namespace {

// A run of code points that share one signed offset to their lower case. With stride 2, only those
// at an even distance from `first` are mapped.
struct LowerRun {
  char32_t first, last;
  int stride;
  int delta;
};
struct CpRange {
  char32_t first, last;
};

#include "base/unicode_lower_table.inc"

// The binary search needs `ranges` sorted by `first` and free of overlaps, since it tests only the
// last range that starts at or before `cp`.
template <size_t N>
bool in_ranges(const CpRange (&ranges)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CpRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  if (cp > r.last) return cp;
  // In a stride-2 run starting at 0x100, 0x102 is mapped but 0x101, at odd distance, is returned
  // as it is.
  if (r.stride == 2 && (cp - r.first) % 2 != 0) return cp;
  return static_cast<char32_t>(static_cast<int>(cp) + r.delta);
}

// U+03C3, for instance, takes the two-byte branch: 0xC0 | 0x0F, then 0x80 | 0x03, giving CF 83.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Cp {
  char32_t cp;
  size_t pos, len;  // len 0: an invalid byte
};

// The whole text is decoded up front because the sigma rule looks both back and ahead by code
// point.
std::vector<Cp> decode_all(std::string_view s) {
  std::vector<Cp> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    out.push_back(Cp{cp, i, n});
    // An invalid sequence advances by one byte, so the loop always moves on and decoding resumes
    // at the next byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Capital sigma takes its final form when a cased letter comes before it and
// none after it, case-ignorable characters skipped on both sides.
bool final_sigma(const std::vector<Cp>& cps, size_t k) {
  auto cased_at = [&](size_t j) { return cps[j].len != 0 && in_ranges(kCased, cps[j].cp); };
  // Tested before `cased_at` in both loops, so a character in both tables is skipped rather than
  // taken as a letter.
  auto ignorable_at = [&](size_t j) {
    return cps[j].len != 0 && in_ranges(kCaseIgnorable, cps[j].cp);
  };
  bool before = false;
  for (size_t j = k; j-- > 0;) {
    if (ignorable_at(j)) continue;
    before = cased_at(j);
    break;
  }
  if (!before) return false;
  for (size_t j = k + 1; j < cps.size(); ++j) {
    if (ignorable_at(j)) continue;
    // An invalid byte is neither ignorable nor cased, so it ends the word: a sigma after a letter
    // and before such a byte becomes final.
    return !cased_at(j);
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pure ASCII needs neither decoding nor table lookups.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  auto cps = decode_all(s);
  for (size_t k = 0; k < cps.size(); ++k) {
    const Cp& c = cps[k];
    if (c.len == 0) {
      out += s[c.pos];
    } else if (c.cp == 0x130) {
      // One code point becomes two here, which `simple_lower` cannot express.
      out += "i\xCC\x87";
    } else if (c.cp == 0x3A3) {
      append_utf8(out, final_sigma(cps, k) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c.cp));
    }
  }
  return out;
}

}  // namespace zundar::utf8
