// The record-reader layer: a parsed TOML document as plain values, and the
// readers that turn them into typed records with the configuration's fixed
// error messages.
//
// A record's reader takes a `Value` (usually a table, sometimes the array of
// its positional form) and reads each field with the helpers below. Keys a
// record does not define are never looked at, so they are ignored. Every
// failure is a zundar::Error (kind InvalidData) whose innermost message is
// the fixed text ("missing field `command`") under a context naming the
// position ("TOML parse error at line 3, column 1").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zundar::config {

// 1-based; 0 when unknown.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
};

// One value of a parsed document.
struct Value {
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  Kind kind = Kind::Table;
  Position position;
  std::string string;  // a String's text, or a DateTime's TOML text
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<Value> items;       // an Array's elements, or a Table's values
  std::vector<std::string> keys;  // a Table's keys, ascending by bytes; keys[i] names items[i]

  bool is_table() const { return kind == Kind::Table; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // A table's value under `key`, or null.
  const Value* find(std::string_view key) const;
};

// Parses a TOML document. A syntax error fails with "TOML parse error at line
// {}, column {}" over the parser's description; a key given twice in one
// table becomes "duplicate field `{}`" and a table header given twice
// "redefinition of table `{}`". A byte-order mark at the very start is skipped.
Value parse_toml(std::string_view text);

// ---- failures ----

// How messages describe a found value: string "x", integer `-1`, floating
// point `1.5`, boolean `true`, sequence, map (a date-time reads as a map).
std::string unexpected(const Value& v);

// Fails with `message` at the value's position.
[[noreturn]] void fail_at(const Value& v, std::string message);
// "invalid type: {found}, expected {expected}"
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
// "invalid value: {found}, expected {expected}"
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);

// ---- plain values ----

std::string read_string(const Value& v);  // expects "a string"
std::string read_path(const Value& v);    // expects "path string"
bool read_bool(const Value& v);           // expects "a boolean"
uint64_t read_u64(const Value& v);        // 0 up to the largest TOML integer; "u64"
uint32_t read_u32(const Value& v);        // "u32"

// An array, each element read by `element`. Anything else: "a sequence".
template <class F>
auto read_list(const Value& v, F&& element) {
  using T = decltype(element(v));
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& e : v.items) out.push_back(element(e));
  return out;
}
std::vector<std::string> read_strings(const Value& v);

// ---- enumerations ----

// The index of the written word that a string value equals. Another string
// fails with "unknown variant `{}`, expected {}" listing the words; a value
// that is no string with "invalid type: {}, expected string or map" (a table
// with "... expected a string").
size_t read_variant_index(const Value& v, std::span<const std::string_view> words,
                          bool ignore_ascii_case = false);

template <class E>
struct Variant {
  std::string_view word;
  E value;
};

// Reads an enumeration from its table of written words, in declaration order.
template <class E, size_t N>
E read_variant(const Value& v, const std::array<Variant<E>, N>& variants,
               bool ignore_ascii_case = false) {
  std::array<std::string_view, N> words;
  for (size_t i = 0; i < N; ++i) words[i] = variants[i].word;
  return variants[read_variant_index(v, words, ignore_ascii_case)].value;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_words(std::span<const std::string_view> words);

// ---- records ----

// The fields of one record. The value must be a table; when the record
// accepts the positional form, an array holding the fields in declaration
// order is read too. Other values fail with "invalid type: {}, expected
// {record}".
//
//     RecordReader r(v, "struct AgentXConfig", {"address", "cache-max", ...}, true);
//     if (auto* a = r.get("address")) cfg.address = read_string(*a);
//     ...
//     r.finish();
class RecordReader {
 public:
  // `record` describes the record in messages ("struct DebuggerConfig");
  // `fields` are its keys in declaration order. The strings must outlive the
  // reader.
  RecordReader(const Value& v, std::string_view record, std::span<const std::string_view> fields,
               bool positional = false);

  bool is_positional() const { return value_.is_array(); }
  // The value of a field (one of `fields`), or null when not given; in the
  // positional form, when the array is too short.
  const Value* get(std::string_view field) const;
  // Like get, but a field that is not given fails: "missing field `{}`" in the
  // table form, "invalid length {}, expected {record} with {} element(s)" in
  // the positional form.
  const Value& require(std::string_view field) const;
  // For the positional form: more values than fields fail with "invalid
  // length {}, expected {} element(s) in sequence".
  void finish() const;
  const Value& value() const { return value_; }

 private:
  size_t index_of(std::string_view field) const;

  const Value& value_;
  std::string_view record_;
  std::span<const std::string_view> fields_;
};

}  // namespace zundar::config
