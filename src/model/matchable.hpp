// The pattern language of the handler rules: a pattern for one value of an
// update (`BasicPattern`), how it is read from the configuration, and the
// `matches` operation by which a value of the model is tested against it.
//
// `matches(self, pattern)` takes the value and an optional pattern of the
// kind that belongs to the value's type; an absent pattern places no
// condition. This header gives it for plain values and the state
// enumerations; the state and update records add their own overloads in
// their namespace (velk_pattern.hpp). Matching never fails, never allocates
// and copies nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
struct Value;
}

namespace zundar::matchable {

enum class BasicPatternOperator : std::uint8_t { Equals, NotEquals };

void debug_fmt(debug::Writer& w, BasicPatternOperator op);
inline void hash_append(Hasher& h, BasicPatternOperator op) { h.u64(static_cast<uint64_t>(op)); }

// A pattern for one value of type T, in one of its two written forms. The
// form belongs to the pattern's identity: a bare value and a table holding
// only that value match alike but compare unequal, so switching between
// them in the configuration replaces the plugin on reload.
template <class T>
class BasicPattern {
 public:
  // Written as a table with `value` and an optional `operator`.
  struct WithOperator {
    T value;
    BasicPatternOperator operator_ = BasicPatternOperator::Equals;  // `operator` when written
    friend bool operator==(const WithOperator&, const WithOperator&) = default;
  };
  // Written as the bare value; means Equals.
  struct Default {
    T value;
    friend bool operator==(const Default&, const Default&) = default;
  };
  // Alternatives in the order WithOperator, Default.
  using Form = std::variant<WithOperator, Default>;

  BasicPattern(WithOperator p) : form_(std::move(p)) {}
  BasicPattern(Default p) : form_(std::move(p)) {}

  const Form& form() const noexcept { return form_; }
  bool is_default() const noexcept { return std::holds_alternative<Default>(form_); }
  const T& value() const noexcept {
    if (const auto* d = std::get_if<Default>(&form_)) return d->value;
    return std::get_if<WithOperator>(&form_)->value;
  }
  BasicPatternOperator op() const noexcept {
    if (const auto* w = std::get_if<WithOperator>(&form_)) return w->operator_;
    return BasicPatternOperator::Equals;
  }
  // Whether `v` satisfies this pattern.
  bool test(const T& v) const noexcept {
    const bool equal = v == value();
    return op() == BasicPatternOperator::Equals ? equal : !equal;
  }

  friend bool operator==(const BasicPattern&, const BasicPattern&) = default;

 private:
  Form form_;
};

// "Default(v)" or "WithOperator { value: v, operator: Equals }".
template <class T>
void debug_fmt(debug::Writer& w, const BasicPattern<T>& p) {
  if (const auto* d = std::get_if<typename BasicPattern<T>::Default>(&p.form())) {
    w.tuple("Default").element(d->value).finish();
  } else {
    const auto& o = std::get<typename BasicPattern<T>::WithOperator>(p.form());
    w.record("WithOperator").field("value", o.value).field("operator", o.operator_).finish();
  }
}

// The form first, then the fields in the order value, operator.
template <class T>
void hash_append(Hasher& h, const BasicPattern<T>& p) {
  using zundar::hash_append;
  h.u64(p.form().index());
  hash_append(h, p.value());
  if (!p.is_default()) hash_append(h, p.op());
}

// Reads "Equals" or "NotEquals", exactly.
BasicPatternOperator read_basic_pattern_operator(const config::Value& v);

// Reads a pattern in the table form or, failing that, the bare form. A value
// that fits neither fails with "data did not match any variant of untagged
// enum BasicPattern", whatever went wrong inside. Provided for std::string,
// std::int32_t, std::uint64_t, bool and the five state enumerations of
// velk.hpp, which are written by the exact names of their values.
template <class T>
BasicPattern<T> read_basic_pattern(const config::Value& v);

// True when there is no pattern or `self` satisfies it.
template <class T>
bool matches(const T& self, const std::optional<BasicPattern<T>>& pattern) noexcept {
  return !pattern || pattern->test(self);
}

// A value of the model that can be tested against an optional `Pattern`.
template <class T, class Pattern>
concept PartialMatchable = requires(const T& self, const std::optional<Pattern>& pattern) {
  { matches(self, pattern) }
  noexcept->std::same_as<bool>;
};

}  // namespace zundar::matchable
