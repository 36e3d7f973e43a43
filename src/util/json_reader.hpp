// Reads JSON text into typed records, with the messages our users see for
// output that does not match: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}" and "invalid length {}, expected {}".
//
// A record is read from an object (keys it does not define are ignored) or
// from an array of its field values in declaration order. A record type is
// made readable by a specialisation of Record listing its fields:
//
//   template <> struct json_reader::Record<Net> {
//     static constexpr std::string_view name = "Net";
//     static constexpr auto fields = std::make_tuple(
//         json_reader::field("rr-conflict", &Net::rr_conflict),
//         json_reader::field("fencing", &Net::fencing));
//   };
//
// Include this only in the .cpp files that read records: it brings in the
// JSON library.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"

namespace zundar::json_reader {

using Json = nlohmann::json;

// A parsed text: the value tree and, for each object, the keys that occur
// in it more than once (the tree keeps their first value).
class Document {
 public:
  // Fails with the parser's message (kind InvalidData).
  static Document parse(std::string_view text);

  const Json& root() const { return root_; }
  bool is_duplicate(const Json& object, const std::string& key) const;

 private:
  Json root_;
  // Keyed by the object's storage, which keeps its address when the value
  // holding it is moved.
  std::map<const Json::object_t*, std::set<std::string>> duplicates_;
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

// The errors, all of kind InvalidData.
Error invalid_type(const Json& value, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

void read_value(const Document& doc, const Json& v, bool& out);
void read_value(const Document& doc, const Json& v, std::string& out);

template <class T>
void read_value(const Document& doc, const Json& v, std::vector<T>& out);
template <class T, size_t N>
void read_value(const Document& doc, const Json& v, std::array<T, N>& out);
template <IsRecord T>
void read_value(const Document& doc, const Json& v, T& out);

template <class T>
void read_value(const Document& doc, const Json& v, std::vector<T>& out) {
  if (!v.is_array()) throw invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& element : v) read_value(doc, element, out.emplace_back());
}

// An array of exactly N elements.
template <class T, size_t N>
void read_value(const Document& doc, const Json& v, std::array<T, N>& out) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (!v.is_array()) throw invalid_type(v, expected);
  if (v.size() != N) throw invalid_length(v.size(), expected);
  for (size_t i = 0; i < N; ++i) read_value(doc, v[i], out[i]);
}

template <IsRecord T>
void read_value(const Document& doc, const Json& v, T& out) {
  constexpr auto& fields = Record<T>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string name = "struct " + std::string(Record<T>::name);
  if (v.is_object()) {
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const std::string key(fd.key);
            if (doc.is_duplicate(v, key)) throw duplicate_field(key);
            auto it = v.find(key);
            if (it == v.end()) throw missing_field(key);
            read_value(doc, *it, out.*(fd.member));
          };
          (one(f), ...);
        },
        fields);
  } else if (v.is_array()) {
    if (v.size() != count) {
      throw invalid_length(v.size(), name + " with " + std::to_string(count) + " elements");
    }
    size_t i = 0;
    std::apply([&](const auto&... f) { ((read_value(doc, v[i++], out.*(f.member))), ...); },
               fields);
  } else {
    throw invalid_type(v, name);
  }
}

// Parses `text` and reads it as a T.
template <class T>
T read(std::string_view text) {
  const Document doc = Document::parse(text);
  T out{};
  read_value(doc, doc.root(), out);
  return out;
}

}  // namespace zundar::json_reader
