/*
 * Splits text in one pass from left to right, adding characters to the current word until an
 * unquoted blank or the end of the text closes it. Quoted and unquoted pieces that touch join into
 * one word, so a'b c'd gives "ab cd". A "#" inside a word, as in a#b, is ordinary text.
 */
#include "util/shell_words.hpp"

#include "base/error.hpp"

namespace zundar::shell_words {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
}  // namespace

std::vector<std::string> split(std::string_view text, std::vector<size_t>* lost_backslash) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun, even if it is still empty ('')
  bool lost = false;     // the word has lost a backslash of its text
  auto end_word = [&] {
    // Taken before the push, so the size is this word's index, 0 for the first.
    if (lost && lost_backslash) lost_backslash->push_back(words.size());
    words.push_back(std::move(word));
    // A moved-from string has no specified content, so it is emptied explicitly.
    word.clear();
    in_word = false;
    lost = false;
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_blank(c)) {
      if (in_word) end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 == n) throw Error("missing character after backslash", ErrorKind::InvalidData);
      // A backslash and a line feed between words join two lines: nothing
      // of a word is lost.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      // Inside a word, a joined line still counts as a lost backslash.
      if (in_word) lost = true;
      i += 2;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        throw Error("missing closing quote", ErrorKind::InvalidData);
      }
      word.append(text.substr(i + 1, close - i - 1));
      // Set even when nothing was appended, so '' yields an empty word. Backslashes stay here, so
      // `lost` is untouched.
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i == n) throw Error("missing closing quote", ErrorKind::InvalidData);
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Before other characters the backslash is kept: "\x" gives \x. As the text's last
        // character it is kept too, and the next round reports the missing quote.
        if (d == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            lost = true;
            i += 2;
            continue;
          }
          if (e == '\n') {
            lost = true;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) end_word();
  return words;
}

}  // namespace zundar::shell_words
