#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace utf8 = zundar::utf8;

TEST(Utf8, FaultsAndTheirMessages) {
  struct Case {
    std::string in;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"ascii", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      // Long ASCII runs are skipped in blocks: the index still counts every byte.
      {std::string(17, 'a') + "\xff", "invalid utf-8 sequence of 1 bytes from index 17"},
      {std::string(16, 'a') + "\xe2\x82", "incomplete utf-8 byte sequence from index 16"},
      {std::string(9, 'a') + "\xc3\xa9" + std::string(9, 'b') + "\xe2\x82x",
       "invalid utf-8 sequence of 2 bytes from index 20"},
      {std::string(8, 'a') + "\xc3\xa9" + std::string(15, 'b'), ""},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(utf8::check(c.in));
      continue;
    }
    try {
      utf8::check(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const zundar::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData);
    }
  }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim("  nodeA\r\n"), "nodeA");
  EXPECT_EQ(utf8::trim("\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"), "x y");  // NBSP, ideographic, LS
  EXPECT_EQ(utf8::trim(" \t\n"), "");
  EXPECT_EQ(utf8::trim("\xe2\x82\xac"), "\xe2\x82\xac");  // not space, shares no bytes
  EXPECT_EQ(utf8::trim("a\xff "), "a\xff");               // invalid bytes stay
  // ASCII and other white space mixed at both ends.
  EXPECT_EQ(utf8::trim(" \xc2\xa0 x \xe3\x80\x80 \n"), "x");
  EXPECT_EQ(utf8::trim("\t\xc2\xa0\r\n"), "");
  EXPECT_EQ(utf8::trim(" \xe2\x82\xac\n"), "\xe2\x82\xac");
}

TEST(Utf8, LossyReplacesBadSequences) {
  EXPECT_EQ(utf8::lossy("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(utf8::lossy("a\xe2\x82"), "a\xef\xbf\xbd");
}

// The same under every locale: nothing here asks the C library.
TEST(Utf8, FullUnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"VELK", "velk"},
      {"Hyper-V.EXE", "hyper-v.exe"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},          // Ä
      {"\xC4\xB0", "i\xCC\x87"},                 // İ: two code points
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: medial sigma
      {"\xCE\xA3", "\xCF\x83"},                  // a lone Σ is not final
      {"\xD0\x96", "\xD0\xB6"},                  // Ж
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"\xC7\x85", "\xC7\x86"},                  // title case Dž
      {"ab\xFF"
       "C",
       "ab\xFF"
       "c"},  // invalid byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::to_lower(c.in), c.out) << c.in;
}
