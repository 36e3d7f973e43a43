#include "model/matchable.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "base/error.hpp"
#include "model/velk.hpp"
#include "toml/reader.hpp"

namespace zundar::matchable {

namespace {

constexpr std::array<std::string_view, 2> operator_names{"Equals", "NotEquals"};

// One value of type T, with no conversion between kinds: a quoted number is
// no integer and a quoted true no boolean. Failures throw; their texts never
// reach the user (see read_basic_pattern).
template <class T>
T read_value(const config::Value& v) {
  using config::Value;
  if constexpr (std::is_same_v<T, std::string>) {
    return config::read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return config::read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return config::read_u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (v.kind != Value::Kind::Integer) config::invalid_type(v, "i32");
    if (v.integer < std::numeric_limits<std::int32_t>::min() ||
        v.integer > std::numeric_limits<std::int32_t>::max()) {
      config::invalid_value(v, "i32");
    }
    return static_cast<std::int32_t>(v.integer);
  } else {
    // A state enumeration: exactly the name of one of its values. Event
    // types too are written by their capitalised names here, not by the
    // lower-case words of the event stream.
    size_t i = config::read_variant_index(v, T::names);
    return T(static_cast<typename T::Value>(i));
  }
}

template <class T>
std::optional<BasicPattern<T>> try_table_form(const config::Value& v) {
  if (!v.is_table()) return std::nullopt;
  try {
    const config::Value* value = v.find("value");
    if (value == nullptr) return std::nullopt;
    typename BasicPattern<T>::WithOperator p{read_value<T>(*value), BasicPatternOperator::Equals};
    // Other keys are skipped without a word, a misspelt `operator` included.
    if (const config::Value* op = v.find("operator"))
      p.operator_ = read_basic_pattern_operator(*op);
    return BasicPattern<T>(std::move(p));
  } catch (const Error&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<BasicPattern<T>> try_bare_form(const config::Value& v) {
  try {
    return BasicPattern<T>(typename BasicPattern<T>::Default{read_value<T>(v)});
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

void debug_fmt(debug::Writer& w, BasicPatternOperator op) {
  w.raw(operator_names[static_cast<size_t>(op)]);
}

BasicPatternOperator read_basic_pattern_operator(const config::Value& v) {
  return static_cast<BasicPatternOperator>(config::read_variant_index(v, operator_names));
}

template <class T>
BasicPattern<T> read_basic_pattern(const config::Value& v) {
  if (auto p = try_table_form<T>(v)) return std::move(*p);
  if (auto p = try_bare_form<T>(v)) return std::move(*p);
  // Only this message: what went wrong inside either attempt is not told.
  config::fail_at(v, "data did not match any variant of untagged enum BasicPattern");
}

template BasicPattern<std::string> read_basic_pattern(const config::Value&);
template BasicPattern<std::int32_t> read_basic_pattern(const config::Value&);
template BasicPattern<std::uint64_t> read_basic_pattern(const config::Value&);
template BasicPattern<bool> read_basic_pattern(const config::Value&);
template BasicPattern<velk::Role> read_basic_pattern(const config::Value&);
template BasicPattern<velk::DiskState> read_basic_pattern(const config::Value&);
template BasicPattern<velk::EventType> read_basic_pattern(const config::Value&);
template BasicPattern<velk::ConnectionState> read_basic_pattern(const config::Value&);
template BasicPattern<velk::ReplicationState> read_basic_pattern(const config::Value&);

}  // namespace zundar::matchable
