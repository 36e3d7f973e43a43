// Diagnostic text ("debug form") of records, enumerations, optional values,
// lists and maps, in a one-line and a multi-line layout.
//
// A type takes part by providing, in its own namespace,
//     void debug_fmt(zundar::debug::Writer&, const T&);
// usually through ZUNDAR_DEBUG_RECORD(Type, field...). Render with
// zundar::debug_string / debug_pretty, or in fmt with zundar::dbg(x): "{}" is
// the one-line layout and "{:#}" the multi-line one.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zundar::debug {

class Writer;

// Writes `text` in double quotes with the escapes of the diagnostic text.
void write_quoted(std::string& out, std::string_view text);

// `text` with its control characters escaped as the diagnostic text writes
// them ("\n", "\u{1b}"), for outside text bound for a log: such text must not
// forge records or drive a terminal. Printable text stays byte for byte.
std::string escape_controls(std::string_view text);

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }
  // Text as it stands: enumeration names, numbers.
  void raw(std::string_view text) { out_ += text; }
  // Text value: quoted and escaped.
  void text(std::string_view text) { write_quoted(out_, text); }

  template <class T>
  void value(const T& v);

  class Compound;
  Compound record(std::string_view name);
  Compound tuple(std::string_view name);
  Compound list();
  Compound map();

 private:
  friend class Compound;
  void newline_indent() {
    out_ += '\n';
    out_.append(static_cast<size_t>(level_) * 4, ' ');
  }

  std::string& out_;
  bool pretty_;
  int level_ = 0;
};

// Builder of one record, unnamed-element value, list or map; `finish` closes it.
class Writer::Compound {
 public:
  Compound(Writer& w, std::string_view open, char close, bool space_inside)
      : w_(w), close_(close), space_inside_(space_inside) {
    w_.out_ += open;
  }

  template <class T>
  Compound& field(std::string_view name, const T& v) {
    begin_item();
    w_.out_ += name;
    w_.out_ += ": ";
    w_.value(v);
    return *this;
  }
  template <class T>
  Compound& element(const T& v) {
    begin_item();
    w_.value(v);
    return *this;
  }
  template <class K, class V>
  Compound& entry(const K& k, const V& v) {
    begin_item();
    w_.value(k);
    w_.out_ += ": ";
    w_.value(v);
    return *this;
  }
  void finish();

 private:
  void begin_item();

  Writer& w_;
  char close_;
  bool space_inside_;  // "{ a: 1 }" in one line, but "(1)" and "[1]"
  bool any_ = false;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
void Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out_ += fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    text(std::string_view(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      tuple("Some").element(*v).finish();
    } else {
      raw("None");
    }
  } else if constexpr (is_vector<T>::value) {
    auto c = list();
    for (const auto& e : v) c.element(e);
    c.finish();
  } else if constexpr (is_map<T>::value) {
    auto c = map();
    for (const auto& [k, e] : v) c.entry(k, e);
    c.finish();
  } else {
    debug_fmt(*this, v);  // found by argument-dependent lookup
  }
}

}  // namespace zundar::debug

namespace zundar {

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  debug::Writer w(out, false);
  w.value(v);
  return out;
}

template <class T>
std::string debug_pretty(const T& v) {
  std::string out;
  debug::Writer w(out, true);
  w.value(v);
  return out;
}

template <class T>
struct DebugRef {
  const T& value;
};
// For fmt: fmt::format("{}", dbg(x)) or "{:#}" for the multi-line layout.
template <class T>
DebugRef<T> dbg(const T& v) {
  return {v};
}

}  // namespace zundar

template <class T>
struct fmt::formatter<zundar::DebugRef<T>> {
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const zundar::DebugRef<T>& d, Ctx& ctx) const {
    std::string s = pretty ? zundar::debug_pretty(d.value) : zundar::debug_string(d.value);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

// ZUNDAR_DEBUG_RECORD(Type, a, b, c) defines the diagnostic text of a record
// with named fields: "Type { a: .., b: .., c: .. }". Use it in Type's namespace.
#define ZUNDAR_DEBUG_PARENS ()
#define ZUNDAR_DEBUG_EXPAND(...) \
  ZUNDAR_DEBUG_EXPAND3(ZUNDAR_DEBUG_EXPAND3(ZUNDAR_DEBUG_EXPAND3(__VA_ARGS__)))
#define ZUNDAR_DEBUG_EXPAND3(...) \
  ZUNDAR_DEBUG_EXPAND2(ZUNDAR_DEBUG_EXPAND2(ZUNDAR_DEBUG_EXPAND2(__VA_ARGS__)))
#define ZUNDAR_DEBUG_EXPAND2(...) \
  ZUNDAR_DEBUG_EXPAND1(ZUNDAR_DEBUG_EXPAND1(ZUNDAR_DEBUG_EXPAND1(__VA_ARGS__)))
#define ZUNDAR_DEBUG_EXPAND1(...) __VA_ARGS__
#define ZUNDAR_DEBUG_FOR_EACH(m, ...) \
  __VA_OPT__(ZUNDAR_DEBUG_EXPAND(ZUNDAR_DEBUG_FOR_EACH_HELPER(m, __VA_ARGS__)))
#define ZUNDAR_DEBUG_FOR_EACH_HELPER(m, a, ...) \
  m(a) __VA_OPT__(ZUNDAR_DEBUG_FOR_EACH_AGAIN ZUNDAR_DEBUG_PARENS(m, __VA_ARGS__))
#define ZUNDAR_DEBUG_FOR_EACH_AGAIN() ZUNDAR_DEBUG_FOR_EACH_HELPER
#define ZUNDAR_DEBUG_FIELD(f) .field(#f, v.f)
#define ZUNDAR_DEBUG_RECORD(Type, ...)                                                \
  [[maybe_unused]] inline void debug_fmt(::zundar::debug::Writer& w, const Type& v) { \
    w.record(#Type) ZUNDAR_DEBUG_FOR_EACH(ZUNDAR_DEBUG_FIELD, __VA_ARGS__).finish();  \
  }
