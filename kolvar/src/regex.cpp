#include "regex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace kolvar {

namespace {

// Stands for a byte that is not part of valid UTF-8: beyond every code point.
constexpr char32_t kInvalid = 0x110000;
constexpr char32_t kMaxChar = kInvalid;

// One character of `s` at `i`: its code point and its length in bytes.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (i + len > s.size()) return {kInvalid, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

bool is_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using Ranges = std::vector<Regex::Range>;

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kSpace = {{'\t', '\r'}, {' ', ' '}};

// Everything outside `r` (sorted, not overlapping), up to kMaxChar.
Ranges complement(Ranges r) {
  std::sort(r.begin(), r.end(), [](auto a, auto b) { return a.lo < b.lo; });
  Ranges out;
  char32_t next = 0;
  for (const auto& x : r) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    if (x.hi + 1 > next) next = x.hi + 1;
  }
  if (next <= kMaxChar) out.push_back({next, kMaxChar});
  return out;
}

struct Node {
  enum class Kind { Empty, Set, Assert, Cat, Alt, Repeat } kind = Kind::Empty;
  uint32_t set = 0;
  Regex::Assertion assertion = Regex::Assertion::Begin;
  std::vector<Node> kids;
  int min = 0, max = 0;  // Repeat; max -1: no upper bound
  bool emits = false;    // whether it compiles to any instruction
};

Node node(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

Regex::Inst inst(Regex::Op op, uint32_t x = 0, uint32_t y = 0,
                 Regex::Assertion a = Regex::Assertion::Begin) {
  Regex::Inst i;
  i.op = op;
  i.x = x;
  i.y = y;
  i.assertion = a;
  return i;
}

struct NamedClass {
  std::u32string_view name;
  Ranges ranges;
};

const NamedClass kNamedClasses[] = {{U"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
                                    {U"alpha", {{'A', 'Z'}, {'a', 'z'}}},
                                    {U"blank", {{'\t', '\t'}, {' ', ' '}}},
                                    {U"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
                                    {U"digit", {{'0', '9'}}},
                                    {U"graph", {{'!', '~'}}},
                                    {U"lower", {{'a', 'z'}}},
                                    {U"print", {{' ', '~'}}},
                                    {U"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
                                    {U"space", {{'\t', '\r'}, {' ', ' '}}},
                                    {U"upper", {{'A', 'Z'}}},
                                    {U"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
                                    {U"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}}};

}  // namespace

// Sorted by their first character and merged where they touch or overlap,
// so that a class of thousands of characters is searched by halves.
static Ranges normalized(Ranges r) {
  std::sort(r.begin(), r.end(), [](auto a, auto b) { return a.lo < b.lo; });
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

bool Regex::CharSet::contains(char32_t c) const {
  // The last range that begins at or before `c` is the only one that can
  // hold it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  const bool in = it != ranges.begin() && c <= std::prev(it)->hi;
  return in != negated;
}

class RegexCompiler {
 public:
  explicit RegexCompiler(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size();) {
      auto [cp, len] = decode(pattern, i);
      if (cp == kInvalid) throw RegexError("the expression is not valid UTF-8");
      chars_.push_back(cp);
      i += len;
    }
  }

  Regex run() {
    Node root = parse_alt(0);
    if (pos_ < chars_.size()) fail("unmatched ')'");  // the only way parse_alt stops early
    emit(root);
    push(inst(Regex::Op::Match));
    return std::move(re_);
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw RegexError(fmt::format("{} at position {}", what, pos_));
  }
  bool at_end() const { return pos_ >= chars_.size(); }
  char32_t peek() const { return chars_[pos_]; }

  // ---- parsing: depth bounded by the group nesting ----

  Node parse_alt(int depth) {
    std::vector<Node> alts;
    alts.push_back(parse_cat(depth));
    while (!at_end() && peek() == '|') {
      ++pos_;
      alts.push_back(parse_cat(depth));
    }
    if (alts.size() == 1) return std::move(alts[0]);
    Node n = node(Node::Kind::Alt);
    n.emits = true;
    n.kids = std::move(alts);
    return n;
  }

  Node parse_cat(int depth) {
    Node n = node(Node::Kind::Cat);
    while (!at_end() && peek() != '|' && peek() != ')') {
      Node atom = parse_atom(depth);
      atom = parse_repeat(std::move(atom));
      n.emits = n.emits || atom.emits;
      n.kids.push_back(std::move(atom));
    }
    if (n.kids.size() == 1) return std::move(n.kids[0]);
    return n;
  }

  // A repetition after an atom; a second one right after is refused (it
  // would only nest the program without meaning anything new).
  Node parse_repeat(Node atom) {
    auto q = parse_quantifier();
    if (!q) return atom;
    if (!at_end() && peek() == '?') ++pos_;  // non-greedy: same answer for a search
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || quantifier_ahead())) {
      fail("repetition of a repetition");
    }
    Node n = node(Node::Kind::Repeat);
    n.min = q->first;
    n.max = q->second;
    n.emits = atom.emits && n.max != 0;
    n.kids.push_back(std::move(atom));
    return n;
  }

  std::optional<std::pair<int, int>> parse_quantifier() {
    if (at_end()) return std::nullopt;
    switch (peek()) {
      case '*':
        ++pos_;
        return std::pair{0, -1};
      case '+':
        ++pos_;
        return std::pair{1, -1};
      case '?':
        ++pos_;
        return std::pair{0, 1};
      case '{': {
        if (!quantifier_ahead()) return std::nullopt;
        ++pos_;
        const int min = parse_count();
        int max = min;
        if (peek() == ',') {
          ++pos_;
          max = peek() == '}' ? -1 : parse_count();
        }
        ++pos_;  // '}'
        if (max != -1 && max < min) fail("repetition range out of order");
        return std::pair{min, max};
      }
      default:
        return std::nullopt;
    }
  }

  // Whether "{m}", "{m,}" or "{m,n}" starts here.
  bool quantifier_ahead() const {
    size_t i = pos_;
    if (i >= chars_.size() || chars_[i] != '{') return false;
    ++i;
    auto digits = [&] {
      size_t start = i;
      while (i < chars_.size() && chars_[i] >= '0' && chars_[i] <= '9') ++i;
      return i > start;
    };
    if (!digits()) return false;
    if (i < chars_.size() && chars_[i] == ',') {
      ++i;
      digits();
    }
    return i < chars_.size() && chars_[i] == '}';
  }

  int parse_count() {
    long v = 0;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + static_cast<long>(peek() - '0');
      if (v > Regex::kMaxRepeat) fail(fmt::format("repetition count above {}", Regex::kMaxRepeat));
      ++pos_;
    }
    return static_cast<int>(v);
  }

  Node set_node(Ranges ranges, bool negated = false) {
    re_.sets_.push_back(Regex::CharSet{normalized(std::move(ranges)), negated});
    Node n = node(Node::Kind::Set);
    n.set = static_cast<uint32_t>(re_.sets_.size() - 1);
    n.emits = true;
    return n;
  }
  Node assert_node(Regex::Assertion a) {
    Node n = node(Node::Kind::Assert);
    n.assertion = a;
    n.emits = true;
    return n;
  }

  Node parse_atom(int depth) {
    const char32_t c = peek();
    switch (c) {
      case '(': {
        if (depth + 1 > Regex::kMaxNesting) {
          fail(fmt::format("groups nested deeper than {} levels", Regex::kMaxNesting));
        }
        ++pos_;
        if (!at_end() && peek() == '?') {
          if (pos_ + 1 < chars_.size() && chars_[pos_ + 1] == ':') {
            pos_ += 2;
          } else {
            fail("unsupported group flag");
          }
        }
        Node inner = parse_alt(depth + 1);
        if (at_end()) fail("unclosed group");
        ++pos_;
        return inner;
      }
      case '*':
      case '+':
      case '?':
        fail("repetition without an expression");
      case '[':
        return parse_class();
      case '.':
        ++pos_;
        return set_node({{'\n', '\n'}}, true);
      case '^':
        ++pos_;
        return assert_node(Regex::Assertion::Begin);
      case '$':
        ++pos_;
        return assert_node(Regex::Assertion::End);
      case '\\':
        return parse_escape_atom();
      default:
        if (c == '{' && quantifier_ahead()) fail("repetition without an expression");
        ++pos_;
        return set_node({{c, c}});
    }
  }

  Node parse_escape_atom() {
    ++pos_;
    if (at_end()) fail("trailing backslash");
    const char32_t c = peek();
    if (c == 'b' || c == 'B') {
      ++pos_;
      return assert_node(c == 'b' ? Regex::Assertion::WordBoundary
                                  : Regex::Assertion::NotWordBoundary);
    }
    Ranges r;
    bool negated = false;
    parse_escape(r, negated);
    return set_node(std::move(r), negated);
  }

  // The escape after a backslash (at pos_) as ranges; `negated` for \D \W \S.
  void parse_escape(Ranges& r, bool& negated) {
    const char32_t c = peek();
    ++pos_;
    switch (c) {
      case 'd':
      case 'D':
        r = kDigit, negated = c == 'D';
        return;
      case 'w':
      case 'W':
        r = kWord, negated = c == 'W';
        return;
      case 's':
      case 'S':
        r = kSpace, negated = c == 'S';
        return;
      case 'n':
        r = {{'\n', '\n'}};
        return;
      case 'r':
        r = {{'\r', '\r'}};
        return;
      case 't':
        r = {{'\t', '\t'}};
        return;
      case 'f':
        r = {{'\f', '\f'}};
        return;
      case 'v':
        r = {{'\v', '\v'}};
        return;
      case 'x': {
        char32_t v = 0;
        for (int k = 0; k < 2; ++k) {
          if (at_end()) fail("incomplete \\x escape");
          const char32_t h = peek();
          int d;
          if (h >= '0' && h <= '9') {
            d = static_cast<int>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            d = static_cast<int>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            d = static_cast<int>(h - 'A' + 10);
          } else {
            fail("incomplete \\x escape");
          }
          v = v * 16 + static_cast<char32_t>(d);
          ++pos_;
        }
        r = {{v, v}};
        return;
      }
      default:
        // Punctuation stands for itself; letters and digits are refused so
        // that an escape meant for another syntax (\1, \p, \A) is not taken
        // as a plain letter.
        if (c < 0x80 && !is_word(c) && c > ' ') {
          r = {{c, c}};
          return;
        }
        --pos_;
        fail("unknown escape");
    }
  }

  Node parse_class() {
    ++pos_;  // '['
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    Ranges ranges;
    bool first = true;
    for (;;) {
      if (at_end()) fail("unclosed character class");
      char32_t c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      // One item: a named class, an escape or a character, maybe the start
      // of a range.
      if (c == '[' && pos_ + 1 < chars_.size() && chars_[pos_ + 1] == ':') {
        add_named_class(ranges);
        continue;
      }
      char32_t lo;
      if (!single_class_char(ranges, lo)) continue;
      if (pos_ + 1 < chars_.size() && peek() == '-' && chars_[pos_ + 1] != ']') {
        ++pos_;
        char32_t hi;
        if (!single_class_char(ranges, hi)) fail("invalid range in character class");
        if (hi < lo) fail("character class range out of order");
        ranges.push_back({lo, hi});
      } else {
        ranges.push_back({lo, lo});
      }
    }
    return set_node(std::move(ranges), negated);
  }

  // A character of a class at pos_: true with `c` set for a single
  // character; false when it was a class escape (\d, \W, ...), which is
  // added to `ranges` directly.
  bool single_class_char(Ranges& ranges, char32_t& c) {
    if (at_end()) fail("unclosed character class");
    c = peek();
    if (c != '\\') {
      ++pos_;
      return true;
    }
    ++pos_;
    if (at_end()) fail("trailing backslash");
    const char32_t e = peek();
    if (e == 'b') {  // a backspace inside a class
      ++pos_;
      c = '\b';
      return true;
    }
    Ranges r;
    bool negated = false;
    parse_escape(r, negated);
    if (negated) r = complement(std::move(r));
    if (!negated && r.size() == 1 && r[0].lo == r[0].hi && e != 'd' && e != 'w' && e != 's') {
      c = r[0].lo;
      return true;
    }
    ranges.insert(ranges.end(), r.begin(), r.end());
    return false;
  }

  void add_named_class(Ranges& ranges) {
    size_t i = pos_ + 2;
    bool negated = false;
    if (i < chars_.size() && chars_[i] == '^') {
      negated = true;
      ++i;
    }
    const size_t start = i;
    while (i < chars_.size() && chars_[i] != ':') ++i;
    if (i + 1 >= chars_.size() || chars_[i + 1] != ']') {
      // Not a name: "[" and ":" are plain characters of the class.
      ranges.push_back({'[', '['});
      ++pos_;
      return;
    }
    std::u32string_view name(chars_.data() + start, i - start);
    for (const auto& [n, r] : kNamedClasses) {
      if (n == name) {
        Ranges v = r;
        if (negated) v = complement(std::move(v));
        ranges.insert(ranges.end(), v.begin(), v.end());
        pos_ = i + 2;
        return;
      }
    }
    fail("unknown character class name");
  }

  // ---- code generation: depth bounded as the parse was ----

  uint32_t here() const { return static_cast<uint32_t>(re_.prog_.size()); }
  void push(Regex::Inst inst) {
    if (re_.prog_.size() >= Regex::kMaxProgram) {
      throw RegexError(fmt::format("the expression needs more than {} steps", Regex::kMaxProgram));
    }
    re_.prog_.push_back(inst);
  }

  void emit(const Node& n) {
    // Repetitions of nested groups visit the tree many times; each visit
    // that emits nothing still counts, so no expression compiles for ever.
    if (++visits_ > 4 * (Regex::kMaxProgram + chars_.size())) {
      throw RegexError(fmt::format("the expression needs more than {} steps", Regex::kMaxProgram));
    }
    if (!n.emits) return;
    using Op = Regex::Op;
    switch (n.kind) {
      case Node::Kind::Empty:
        return;
      case Node::Kind::Set:
        push(inst(Op::Set, n.set));
        return;
      case Node::Kind::Assert:
        push(inst(Op::Assert, 0, 0, n.assertion));
        return;
      case Node::Kind::Cat:
        for (const auto& k : n.kids) emit(k);
        return;
      case Node::Kind::Alt: {
        std::vector<uint32_t> to_end;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          if (i + 1 < n.kids.size()) {
            const uint32_t split = here();
            push(inst(Op::Split, split + 1));
            emit(n.kids[i]);
            to_end.push_back(here());
            push(inst(Op::Jump));
            re_.prog_[split].y = here();
          } else {
            emit(n.kids[i]);
          }
        }
        for (uint32_t j : to_end) re_.prog_[j].x = here();
        return;
      }
      case Node::Kind::Repeat: {
        const Node& kid = n.kids[0];
        const int copies = n.max == -1 ? std::max(n.min - 1, 0) : n.min;
        for (int i = 0; i < copies; ++i) emit(kid);
        if (n.max == -1) {
          if (n.min >= 1) {
            // The last required copy loops: L: kid; split L, next.
            const uint32_t loop = here();
            emit(kid);
            push(inst(Op::Split, loop, here() + 1));
          } else {
            // L: split body, next; body: kid; jump L.
            const uint32_t loop = here();
            push(inst(Op::Split, loop + 1));
            emit(kid);
            push(inst(Op::Jump, loop));
            re_.prog_[loop].y = here();
          }
        } else {
          std::vector<uint32_t> splits;
          for (int i = n.min; i < n.max; ++i) {
            splits.push_back(here());
            push(inst(Op::Split, here() + 1));
            emit(kid);
          }
          for (uint32_t s : splits) re_.prog_[s].y = here();
        }
        return;
      }
    }
  }

  std::u32string chars_;
  size_t pos_ = 0;
  size_t visits_ = 0;
  Regex re_;
};

Regex Regex::compile(std::string_view pattern) { return RegexCompiler(pattern).run(); }

bool Regex::search(std::string_view text) const {
  // Two lists of threads (program counters), one for the current position
  // and one for the next; a counter is in a list at most once, which keeps
  // the work per character bounded by the program's size and ends loops
  // that match the empty text.
  const size_t n = prog_.size();
  std::vector<uint32_t> current, next, stack;
  current.reserve(n);
  next.reserve(n);
  std::vector<size_t> mark(n, 0);              // the list generation a counter was last added to
  std::vector<size_t> asked(sets_.size(), 0);  // the step a set was last asked at
  std::vector<char> answer(sets_.size(), 0);   // and its answer then
  size_t step = 0;

  char32_t prev = kInvalid;  // the character before the position (none at 0)
  auto add = [&](std::vector<uint32_t>& list, uint32_t pc, size_t gen, size_t pos,
                 char32_t here) -> bool {
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      if (mark[p] == gen) continue;
      mark[p] = gen;
      const Inst& in = prog_[p];
      switch (in.op) {
        case Op::Match:
          return true;
        case Op::Set:
          list.push_back(p);
          break;
        case Op::Jump:
          stack.push_back(in.x);
          break;
        case Op::Split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::Assert: {
          bool ok = false;
          const bool before = pos > 0 && is_word(prev);
          const bool after = pos < text.size() && is_word(here);
          switch (in.assertion) {
            case Assertion::Begin:
              ok = pos == 0;
              break;
            case Assertion::End:
              ok = pos == text.size();
              break;
            case Assertion::WordBoundary:
              ok = before != after;
              break;
            case Assertion::NotWordBoundary:
              ok = before == after;
              break;
          }
          if (ok) stack.push_back(p + 1);
          break;
        }
      }
    }
    return false;
  };

  size_t pos = 0;
  size_t gen = 1;
  for (;;) {
    char32_t c = kInvalid;
    size_t len = 0;
    if (pos < text.size()) std::tie(c, len) = decode(text, pos);
    // A match may begin at every position.
    if (add(current, 0, gen, pos, c)) return true;
    if (pos >= text.size()) return false;
    next.clear();
    ++step;
    for (uint32_t p : current) {
      // A repeated class ("[...]{999}") puts many threads on one set: each
      // set is asked once per character.
      const uint32_t s = prog_[p].x;
      if (asked[s] != step) {
        asked[s] = step;
        answer[s] = sets_[s].contains(c);
      }
      if (answer[s]) {
        // The thread moves past the character; its epsilon closure is taken
        // at the next position, where the assertions can see both sides.
        next.push_back(p + 1);
      }
    }
    current.clear();
    prev = c;
    pos += len;
    ++gen;
    const char32_t following = pos < text.size() ? decode(text, pos).first : kInvalid;
    for (uint32_t p : next) {
      if (add(current, p, gen, pos, following)) return true;
    }
  }
}

}  // namespace kolvar
