/*
 * Checks that JSON text becomes plain nested structs, or fails with one exact message. The Record
 * specialisations tell the reader each struct's name and members, and read_outer folds the parsed
 * value or the error text into one variant, so a single table covers both outcomes.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/error.hpp"
#include "util/json_reader.hpp"

namespace {

struct Inner {
  std::string name;
  bool on = false;
  // Outer's defaulted comparison relies on this one, and the table's variant comparison relies on
  // both.
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::vector<Inner> items;
  Inner first;
  bool operator==(const Outer&) const = default;
};

}  // namespace

namespace zundar::json_reader {
// Must be declared before read<Outer> is instantiated below.
template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  // Order matters for value lists: ["a", true] fills name, then on. Objects are matched by key, in
  // any order.
  static constexpr auto fields =
      std::make_tuple(field("name", &Inner::name), field("on", &Inner::on));
};
template <>
struct Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::make_tuple(field("items", &Outer::items), field("first", &Outer::first));
};
}  // namespace zundar::json_reader

namespace {

// Only zundar::Error becomes text; another exception escapes and fails the test.
std::variant<Outer, std::string> read_outer(const std::string& text) {
  try {
    return zundar::json_reader::read<Outer>(text);
  } catch (const zundar::Error& e) {
    // The check must be a non-fatal EXPECT, since an ASSERT returns void and would not compile
    // here.
    EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData) << e.what();
    return e.what();
  }
}

TEST(JsonReader, RecordsFromObjectsOrValueLists) {
  const Outer two{{{"a", true}, {"b", false}}, {"c", true}};
  // Unknown keys are skipped even when repeated, as the two "x" members show; only a repeated
  // known field is an error.
  const std::vector<std::pair<std::string, std::variant<Outer, std::string>>> cases = {
      {R"({"first": {"on": true, "name": "c"}, "items": [{"name": "a", "on": true},)"
       R"( {"name": "b", "on": false, "extra": {"deep": [1, 2.5, null]}}]})",
       two},
      {R"([[["a", true], ["b", false]], ["c", true]])", two},
      {R"({"items": [], "first": {"name": "c", "on": true, "x": {"y": 1, "y": 2}}, "x": 0, "x": 1})",
       Outer{{}, {"c", true}}},
      // A repeated key is caught in the object it is repeated in, however
      // deep, and the value kept is never silently the last one.
      {R"({"items": [{"name": "a", "on": true, "on": false}], "first": ["c", true]})",
       "duplicate field `on`"},
      {R"({"items": [], "items": [], "first": ["c", true]})", "duplicate field `items`"},
      {R"({"items": []})", "missing field `first`"},
      {R"([[], ["c"]])", "invalid length 1, expected struct Inner with 2 elements"},
      {R"([[], ["c", true, 1]])", "invalid length 3, expected struct Inner with 2 elements"},
      {R"({"items": {}, "first": ["c", true]})", "invalid type: map, expected a sequence"},
      {R"({"items": [], "first": "c"})", R"(invalid type: string "c", expected struct Inner)"},
      {R"({"items": [], "first": [7, true]})", "invalid type: integer `7`, expected a string"},
      {R"({"items": [], "first": ["c", 1.5]})",
       "invalid type: floating point `1.5`, expected a boolean"},
      {R"({"items": [], "first": ["c", null]})", "invalid type: null, expected a boolean"},
      {R"({"items": [], "first": [false, true]})",
       "invalid type: boolean `false`, expected a string"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
  };
  for (const auto& [text, expected] : cases) {
    // Variants holding different alternatives are unequal, so an unexpected error cannot pass for
    // a value.
    EXPECT_EQ(read_outer(text), expected) << text;
  }
}

}  // namespace
