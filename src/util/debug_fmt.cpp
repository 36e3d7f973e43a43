/*
 * Renders text and nested values as diagnostic output, appending straight to the caller's string.
 * Strings are decoded one UTF-8 sequence at a time, so escapes are chosen by code point, not by
 * byte. Compound values write their opener when constructed, a separator before each item, and
 * their closer in finish(), which must be called once after the last item. Nested compounds share
 * the Writer's indentation level, so an inner one has to be finished before its parent continues.
 */
#include "util/debug_fmt.hpp"

namespace zundar::debug {

namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its code point, or 0
// when the bytes there are not a valid sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop below reads ahead, so a sequence cut off by the end of the text yields
  // 0.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Escapes control characters and, inside quotes, the quote and backslash.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      out += text[i++];
      continue;
    }
    switch (cp) {
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

Writer::Compound Writer::record(std::string_view name) {
  out_ += name;
  return Compound(*this, " {", '}', true);
}

Writer::Compound Writer::tuple(std::string_view name) {
  out_ += name;
  return Compound(*this, "(", ')', false);
}

Writer::Compound Writer::list() { return Compound(*this, "[", ']', false); }

Writer::Compound Writer::map() { return Compound(*this, "{", '}', false); }

void Writer::Compound::begin_item() {
  if (w_.pretty_) {
    // Indents on the first item only, so an empty compound stays on one line, as "[]".
    if (!any_)
      ++w_.level_;
    else
      w_.out_ += ',';
    w_.newline_indent();
  } else if (any_) {
    w_.out_ += ", ";
  } else if (space_inside_) {
    w_.out_ += ' ';
  }
  any_ = true;
}

void Writer::Compound::finish() {
  if (any_) {
    if (w_.pretty_) {
      w_.out_ += ',';
      // Lowered before the line break so the closer lines up with the line that opened the
      // compound.
      --w_.level_;
      w_.newline_indent();
    } else if (space_inside_) {
      w_.out_ += ' ';
    }
  }
  w_.out_ += close_;
}

}  // namespace zundar::debug
