// The regular expressions of the log filter.
//
// The expression comes from the caller's environment and the text searched is
// a log message, which may carry a tool's whole output. So the matcher takes
// time linear in the text whatever the expression (an NFA simulation, no
// backtracking), uses no recursion while matching, and refuses at compile
// time what would make the program or the parse unbounded: groups nested
// deeper than kMaxNesting, a repetition count above kMaxRepeat, a program of
// more than kMaxProgram instructions.
//
// Syntax: literal characters (UTF-8), "." (any character but a line feed),
// classes "[...]" with ranges, negation "[^...]", "[:alpha:]"-style names and
// the escapes below; "\d" "\D" "\w" "\W" "\s" "\S" (ASCII digits, word
// characters, white space), "\b" "\B" (word boundary), "\n" "\r" "\t" "\f"
// "\v", "\xHH", a backslash before any other punctuation for that character;
// anchors "^" and "$" (start and end of the text); groups "(...)" and
// "(?:...)"; alternation "|"; the repetitions "*", "+", "?", "{m}", "{m,}",
// "{m,n}", each optionally followed by "?" (which cannot change whether a
// text matches). A "{" that does not begin a repetition is a literal.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvar {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  static constexpr int kMaxNesting = 100;
  static constexpr int kMaxRepeat = 1000;
  static constexpr size_t kMaxProgram = 20000;

  // Fails with RegexError describing the first fault.
  static Regex compile(std::string_view pattern);

  // Whether some part of `text` matches. Bytes that are not UTF-8 are single
  // characters that only "." and negated classes match.
  bool search(std::string_view text) const;

  enum class Op : uint8_t { Set, Split, Jump, Assert, Match };
  enum class Assertion : uint8_t { Begin, End, WordBoundary, NotWordBoundary };
  struct Range {
    char32_t lo, hi;
  };
  struct CharSet {
    std::vector<Range> ranges;
    bool negated = false;
    bool contains(char32_t c) const;
  };
  struct Inst {
    Op op;
    Assertion assertion = Assertion::Begin;
    uint32_t x = 0;  // Set: index in sets_; Split, Jump: target
    uint32_t y = 0;  // Split: second target
  };

 private:
  friend class RegexCompiler;
  std::vector<CharSet> sets_;
  std::vector<Inst> prog_;
};

}  // namespace kolvar
