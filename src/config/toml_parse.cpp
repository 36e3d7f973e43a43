// The TOML parser (toml++) behind config::parse_toml. This is the only file
// that includes it.
#define TOML_ENABLE_FORMATTERS 0
#include <fmt/format.h>

#include <toml++/toml.h>

#include "config/reader.hpp"
#include "error.hpp"

namespace zundar::config {

namespace {

Position position_of(const toml::source_position& p) { return {p.line, p.column}; }

Value convert(const toml::node& n) {
  Value v;
  v.position = position_of(n.source().begin);
  switch (n.type()) {
    case toml::node_type::table: {
      v.kind = Value::Kind::Table;
      const auto& t = *n.as_table();
      // toml++ keeps keys in ascending byte order, which find() relies on.
      for (const auto& [k, child] : t) {
        v.keys.emplace_back(k.str());
        v.items.push_back(convert(child));
      }
      break;
    }
    case toml::node_type::array:
      v.kind = Value::Kind::Array;
      for (const auto& child : *n.as_array()) v.items.push_back(convert(child));
      break;
    case toml::node_type::string:
      v.kind = Value::Kind::String;
      v.string = n.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = Value::Kind::Integer;
      v.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = Value::Kind::Float;
      v.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = n.as_boolean()->get();
      break;
    default:
      v.kind = Value::Kind::DateTime;
      break;
  }
  return v;
}

// The text of line `line` (1-based), without its line end.
std::string_view line_text(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  std::string_view s = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Positions in `s` of the characters outside quoted keys for which `pred`
// holds; calls `visit` on each.
template <class F>
void scan_unquoted(std::string_view s, F&& visit) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (quote == '"' && c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (!visit(i, c)) return;
  }
}

// The last segment of a key as written ("a", "x.y", "\"st art\""), by
// letting the parser read it; empty when it does not read as a key.
std::string last_key_segment(std::string_view key) {
  if (key.empty()) return {};
  try {
    auto t = toml::parse(fmt::format("{} = 0", key));
    const toml::node* n = &t;
    std::string name;
    while (const auto* tbl = n->as_table()) {
      if (tbl->size() != 1) return {};
      name = std::string(tbl->begin()->first.str());
      n = &tbl->begin()->second;
    }
    return name;
  } catch (const toml::parse_error&) {
    return {};
  }
}

// A key-value pair given twice: the parser points at the second value, so
// its key is the text before that value's "=", after the line start or the
// inline table's "{" or ",".
std::string repeated_key(std::string_view text, const toml::source_position& at) {
  std::string_view line = line_text(text, at.line);
  if (at.column == 0 || at.column - 1 > line.size()) return {};
  std::string_view before = line.substr(0, at.column - 1);
  size_t key_start = 0, eq = std::string_view::npos;
  scan_unquoted(before, [&](size_t i, char c) {
    if (c == '{' || c == ',') {
      key_start = i + 1;
      eq = std::string_view::npos;
    } else if (c == '=' && eq == std::string_view::npos) {
      eq = i;
    }
    return true;
  });
  if (eq == std::string_view::npos || eq < key_start) return {};
  return last_key_segment(trim(before.substr(key_start, eq - key_start)));
}

// A table header given twice: the parser points at its "[", the name is what
// stands between the brackets.
std::string repeated_header(std::string_view text, const toml::source_position& at) {
  std::string_view line = line_text(text, at.line);
  if (at.column == 0 || at.column - 1 >= line.size()) return {};
  std::string_view rest = line.substr(at.column - 1);
  if (rest.empty() || rest.front() != '[') return {};
  rest.remove_prefix(1);
  size_t close = std::string_view::npos;
  scan_unquoted(rest, [&](size_t i, char c) {
    if (c == ']') {
      close = i;
      return false;
    }
    return true;
  });
  if (close == std::string_view::npos) return {};
  return std::string(trim(rest.substr(0, close)));
}

// The message for a parse failure: the parser's own description, except for
// redefinitions, which read as the record readers' messages.
std::string describe(std::string_view text, const toml::parse_error& e) {
  std::string_view d = e.description();
  const auto& at = e.source().begin;
  constexpr std::string_view redefine = "cannot redefine existing ";
  if (d.find(redefine) != std::string_view::npos) {
    if (d.starts_with("Error while parsing table header")) {
      std::string name = repeated_header(text, at);
      if (!name.empty()) return fmt::format("redefinition of table `{}`", name);
    } else if (d.starts_with("Error while parsing key-value pair")) {
      std::string name = repeated_key(text, at);
      if (!name.empty()) return fmt::format("duplicate field `{}`", name);
    }
  }
  return std::string(d);
}

}  // namespace

Value parse_toml(std::string_view text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error(describe(text, e), ErrorKind::InvalidData)
        .context(fmt::format("TOML parse error at line {}, column {}", at.line, at.column));
  }
  return convert(t);
}

}  // namespace zundar::config
