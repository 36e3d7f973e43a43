/*
 * Looks up values in a parsed TOML tree and checks them into plain C++ types, throwing at the
 * first mismatch. The typed readers test the kind first and the range second, and report through
 * `invalid_type` and `invalid_value`, which word the found value with `unexpected` and end in
 * `fail_at`. `RecordReader` sits on top: its constructor admits a table or, if allowed, an array,
 * `get` and `require` then fetch fields by name or by place, and `finish` checks an array for
 * surplus values.
 */
#include "toml/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace zundar::config {

// A binary search, so it depends on `keys` being sorted by bytes and parallel to `items`; an
// unsorted table would lose keys silently.
const Value* Value::find(std::string_view key) const {
  if (!is_table()) return nullptr;
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // `lower_bound` gives the first key not less than the wanted one: with keys "a" and "c", looking
  // for "b" lands on "c", hence the equality test.
  if (it == keys.end() || *it != key) return nullptr;
  return &items[static_cast<size_t>(it - keys.begin())];
}

namespace {

// Shortest text that reads back to the same number, with a decimal point or
// exponent so that it never looks like an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // A whole number such as 3 may format as "3" and becomes "3.0", while "1e+30" already has its
  // exponent and stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Folds only A to Z, independent of the locale; the four-iterator `equal` also makes texts of
// different length unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String:
      return "string " + quoted(v.string);
    case Value::Kind::Integer:
      return fmt::format("integer `{}`", v.integer);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::DateTime:
    case Value::Kind::Table:
      return "map";
  }
  return "map";
}

void fail_at(const Value& v, std::string message) {
  Error e(std::move(message), ErrorKind::InvalidData);
  if (v.position.line != 0) {
    e.context(
        fmt::format("TOML parse error at line {}, column {}", v.position.line, v.position.column));
  }
  throw e;
}

void invalid_type(const Value& v, std::string_view expected) {
  fail_at(v, fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

void invalid_value(const Value& v, std::string_view expected) {
  fail_at(v, fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

std::string read_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.string;
}

std::string read_path(const Value& v) {
  if (!v.is_string()) invalid_type(v, "path string");
  return v.string;
}

bool read_bool(const Value& v) {
  if (v.kind != Value::Kind::Boolean) invalid_type(v, "a boolean");
  return v.boolean;
}

uint64_t read_u64(const Value& v) {
  if (v.kind != Value::Kind::Integer) invalid_type(v, "u64");
  // A negative number has the right type but a wrong value, so the message says "invalid value",
  // not "invalid type".
  if (v.integer < 0) invalid_value(v, "u64");
  return static_cast<uint64_t>(v.integer);
}

uint32_t read_u32(const Value& v) {
  if (v.kind != Value::Kind::Integer) invalid_type(v, "u32");
  // The bounds are tested on the 64-bit integer before the cast, which would otherwise turn
  // 4294967296 into 0.
  if (v.integer < 0 || v.integer > 0xffffffffLL) invalid_value(v, "u32");
  return static_cast<uint32_t>(v.integer);
}

std::vector<std::string> read_strings(const Value& v) {
  return read_list(v, [](const Value& e) { return read_string(e); });
}

std::string expected_words(std::span<const std::string_view> words) {
  if (words.empty()) return "there are no variants";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

size_t read_variant_index(const Value& v, std::span<const std::string_view> words,
                          bool ignore_ascii_case) {
  if (v.is_table()) invalid_type(v, "a string");
  if (!v.is_string()) invalid_type(v, "string or map");
  for (size_t i = 0; i < words.size(); ++i) {
    // The first match wins, so with case ignored, words that differ only in case would all give
    // the earliest index.
    if (ignore_ascii_case ? ascii_iequal(v.string, words[i]) : v.string == words[i]) return i;
  }
  fail_at(v, fmt::format("unknown variant `{}`, expected {}", v.string, expected_words(words)));
}

// Keeps a reference to `v` and a view of the `fields` array, so both must outlive the reader. An
// array gets past this check only when `positional` is set, which lets the other methods take an
// array to mean the positional form.
RecordReader::RecordReader(const Value& v, std::string_view record,
                           std::span<const std::string_view> fields, bool positional)
    : value_(v), record_(record), fields_(fields) {
  if (!v.is_table() && !(positional && v.is_array())) invalid_type(v, record);
}

size_t RecordReader::index_of(std::string_view field) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return i;
  }
  // A name missing from `fields` is a mistake in the calling code, not in the document, so the
  // error carries no position. Only the positional form comes here; a table lookup just finds
  // nothing.
  throw Error(fmt::format("field `{}` is not a field of {}", field, record_));
}

const Value* RecordReader::get(std::string_view field) const {
  if (!value_.is_array()) return value_.find(field);
  size_t i = index_of(field);
  return i < value_.items.size() ? &value_.items[i] : nullptr;
}

const Value& RecordReader::require(std::string_view field) const {
  if (const Value* v = get(field)) return *v;
  if (!value_.is_array()) fail_at(value_, fmt::format("missing field `{}`", field));
  // The reported length is the field's index, which equals the array's length when fields are
  // required in declaration order: with three fields and one value, requiring the second reports
  // length 1.
  fail_at(value_, fmt::format("invalid length {}, expected {} with {} element{}", index_of(field),
                              record_, fields_.size(), fields_.size() == 1 ? "" : "s"));
}

void RecordReader::finish() const {
  // Tables return at once, and a short array passes too, since `require` reports a missing value.
  if (!value_.is_array() || value_.items.size() <= fields_.size()) return;
  fail_at(value_, fmt::format("invalid length {}, expected {} element{} in sequence",
                              value_.items.size(), fields_.size(), fields_.size() == 1 ? "" : "s"));
}

}  // namespace zundar::config
