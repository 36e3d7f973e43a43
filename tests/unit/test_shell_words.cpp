#include <gtest/gtest.h>

#include "base/error.hpp"
#include "util/shell_words.hpp"

using zundar::shell_words::split;
using Words = std::vector<std::string>;

TEST(ShellWords, QuotingWithoutExpansion) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a=1 b c=x=y d=", {"a=1", "b", "c=x=y", "d="}},
      {"name='my vm'", {"name=my vm"}},
      {"  lead   trail  ", {"lead", "trail"}},
      {"''", {""}},
      {"a '' b \"\"", {"a", "", "b", ""}},
      {"a\\ b", {"a b"}},
      {"\"a b\"\\ c'd e'", {"a b cd e"}},
      // Inside double quotes a backslash escapes only $ ` " \ and a line feed.
      {"\"\\$x \\a \\\" \\\\\"", {"$x \\a \" \\"}},
      {"'\\n' \"it's\"", {"\\n", "it's"}},
      // Nothing is expanded.
      {"p=$HOME q=`id` r=* s=~", {"p=$HOME", "q=`id`", "r=*", "s=~"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"x #comment y\nz", {"x", "z"}},
      {"x#y '#z'", {"x#y", "#z"}},
      {"k=\xc3\xa9t\xc3\xa9", {"k=\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.words) << c.text;
}

TEST(ShellWords, UnterminatedQuoteOrTrailingBackslash) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"name='my vm", "missing closing quote"},
      {"a \"b", "missing closing quote"},
      {"a \"b\\\"", "missing closing quote"},
      {"a\\", "missing character after backslash"},
  };
  for (const auto& c : cases) {
    try {
      split(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const zundar::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData);
    }
  }
}

// The words whose text loses a backslash to the quoting: what an operator
// typed as a Windows path arrives as other text.
TEST(ShellWords, WordsThatLoseABackslash) {
  struct Case {
    std::string text;
    std::vector<size_t> lost;
  };
  const Case cases[] = {
      {"directory=D:\\SQLData\\web", {0}},
      {"database=web directory=D:\\SQLData\\web x=1", {1}},
      {"directory='D:\\SQLData\\web'", {}},
      // Inside double quotes only a backslash before $ ` " \ or a line feed
      // goes.
      {"directory=\"D:\\SQLData\\web\"", {}},
      {"a=\"\\\\x\" b=\"\\$y\" c=\"\\\nz\"", {0, 1, 2}},
      {"a\\ b c", {0}},
      {"a\\\nb c", {0}},
      // A backslash and a line feed between words join lines: no word loses
      // anything.
      {"a \\\n b", {}},
      {"x #D:\\y\nz", {}},
      {"''\\a", {0}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> lost;
    split(c.text, &lost);
    EXPECT_EQ(lost, c.lost) << c.text;
  }
}
