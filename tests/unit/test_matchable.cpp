// The pattern language: both written forms of a pattern for every value
// type, the one message a bad pattern gives, matching, and the identity
// (equality, hash, debug form) that decides whether a reload replaces the
// handler plugin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/matchable.hpp"
#include "model/velk.hpp"
#include "model/velk_pattern.hpp"
#include "toml/reader.hpp"

using zundar::Error;
using zundar::matchable::BasicPattern;
using zundar::matchable::BasicPatternOperator;
using zundar::matchable::matches;
using zundar::matchable::read_basic_pattern;
namespace velk = zundar::velk;

namespace {

// Compared word for word, both alone as the innermost message and behind the position in
// FailureCarriesThePosition.
const std::string kUntagged = "data did not match any variant of untagged enum BasicPattern";

// Reads the TOML value text `value` as a pattern of T: its debug form, or
// the innermost failure message prefixed with "error: ".
template <class T>
std::string read(const std::string& value) {
  try {
    // The text becomes the value of key v, so a case can hold any TOML value, an inline table or
    // an array included.
    auto doc = zundar::config::parse_toml("v = " + value);
    return zundar::debug_string(read_basic_pattern<T>(*doc.find("v")));
  } catch (const Error& e) {
    // The last entry of the chain leaves out the position that joined() puts in front. A case
    // whose text is not valid TOML also ends here, but with the parser's message, so it does not
    // pass for a refused pattern.
    return "error: " + e.chain().back();
  }
}

// Unlike read, lets the Error escape, which fails the test. It is meant for texts that have to be
// valid.
template <class T>
BasicPattern<T> pattern(const std::string& value) {
  auto doc = zundar::config::parse_toml("v = " + value);
  return read_basic_pattern<T>(*doc.find("v"));
}

struct ReadCase {
  std::string value;
  std::string expected;  // debug form, or "error: ..." with the message
};

// T can't be deduced from the cases, so each caller names it. The loop uses EXPECT, so one wrong
// case does not hide those after it, and the printed value tells which one failed.
template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read<T>(c.value), c.expected) << c.value;
}

}  // namespace

TEST(BasicPatternRead, TextBothFormsAndIgnoredKeys) {
  // A bare value reads as Default and a table as WithOperator, with Equals filled in when the
  // operator key is absent. An unknown key is ignored, but a known key with a bad value refuses
  // the whole pattern.
  const std::string bad = "error: " + kUntagged;
  check_reads<std::string>({
      {"'r0'", "Default(\"r0\")"},
      {"{ value = 'r0' }", "WithOperator { value: \"r0\", operator: Equals }"},
      {"{ value = 'r0', operator = 'Equals' }", "WithOperator { value: \"r0\", operator: Equals }"},
      {"{ value = 'r0', operator = 'NotEquals' }",
       "WithOperator { value: \"r0\", operator: NotEquals }"},
      // A misspelt operator key is skipped: the pattern stays Equals.
      {"{ value = 'r0', operater = 'NotEquals' }",
       "WithOperator { value: \"r0\", operator: Equals }"},
      {"{ value = 'r0', comment = 1 }", "WithOperator { value: \"r0\", operator: Equals }"},
      {"''", "Default(\"\")"},
      // Nothing inside either attempt is reported, only the untagged message.
      {"{ operator = 'NotEquals' }", bad},
      {"{}", bad},
      {"{ value = 'r0', operator = 'notequals' }", bad},
      {"{ value = 'r0', operator = 'NotEqual' }", bad},
      {"{ value = 'r0', operator = 1 }", bad},
      {"{ value = 1 }", bad},
      {"['r0']", bad},
      {"[]", bad},
      {"5", bad},
      {"true", bad},
      {"1979-05-27", bad},
  });
}

TEST(BasicPatternRead, NumbersAndBooleansTakeNoOtherKind) {
  const std::string bad = "error: " + kUntagged;
  // The limits of the type are accepted and one step past them is refused: 2147483647 reads,
  // 2147483648 does not. Nothing is wrapped, clamped or converted, so '1' and 1.0 are refused as
  // well.
  check_reads<std::int32_t>({
      {"0", "Default(0)"},
      {"-2147483648", "Default(-2147483648)"},
      {"2147483647", "Default(2147483647)"},
      {"{ value = -1, operator = 'NotEquals' }", "WithOperator { value: -1, operator: NotEquals }"},
      {"2147483648", bad},
      {"-2147483649", bad},
      {"'1'", bad},
      {"1.0", bad},
      {"{ value = '1' }", bad},
  });
  // 9223372036854775807 is the largest signed 64-bit integer, the range TOML asks for, so the
  // upper half of uint64 is not tried here. 1e3 is refused although its value is whole, because
  // TOML reads it as a float.
  check_reads<std::uint64_t>({
      {"0", "Default(0)"},
      {"9223372036854775807", "Default(9223372036854775807)"},
      {"{ value = 1048576 }", "WithOperator { value: 1048576, operator: Equals }"},
      {"-1", bad},
      {"'1'", bad},
      {"1e3", bad},
  });
  // Only TOML's own true and false count; neither the text 'true' nor the number 1 is converted.
  check_reads<bool>({
      {"true", "Default(true)"},
      {"{ value = false, operator = 'NotEquals' }",
       "WithOperator { value: false, operator: NotEquals }"},
      {"'true'", bad},
      {"1", bad},
  });
}

TEST(BasicPatternRead, EnumerationsByExactValueName) {
  const std::string bad = "error: " + kUntagged;
  // Every value of every state enumeration reads back by its own name.
  auto all_names = [](auto sample) {
    using E = decltype(sample);
    // The sample argument only supplies the type; its value is not used. Going through E::names
    // means that a value added to an enumeration is covered without a change here.
    for (std::string_view name : E::names) {
      auto p = pattern<E>("'" + std::string(name) + "'");
      EXPECT_EQ(p.value().name(), name);
      EXPECT_TRUE(p.is_default());
    }
  };
  all_names(velk::Role{});
  all_names(velk::DiskState{});
  all_names(velk::EventType{velk::EventType::Exists});
  all_names(velk::ConnectionState{});
  all_names(velk::ReplicationState{});

  // Names are compared exactly: another letter case or a blank at either end is refused, and so is
  // a number in place of the name.
  check_reads<velk::Role>({
      {"{ value = 'Primary', operator = 'NotEquals' }",
       "WithOperator { value: Primary, operator: NotEquals }"},
      {"'primary'", bad},
      {"' Primary'", bad},
      {"'Primary '", bad},
      {"1", bad},
  });
  check_reads<velk::DiskState>({{"'uptodate'", bad}, {"'UPTODATE'", bad}, {"'Up'", bad}});
  // Rules write event types by their names, not by the event stream's words.
  check_reads<velk::EventType>({{"'Change'", "Default(Change)"}, {"'change'", bad}});
  check_reads<velk::ConnectionState>({{"'connected'", bad}});
  check_reads<velk::ReplicationState>({{"'Established '", bad}});
}

TEST(BasicPatternRead, FailureCarriesThePosition) {
  auto doc = zundar::config::parse_toml("a = 1\nv = { value = 'x', operator = 'nope' }");
  try {
    read_basic_pattern<std::string>(*doc.find("v"));
    FAIL() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "TOML parse error at line 2, column 5: " + kUntagged);
  }
}

TEST(BasicPatternMatch, OperatorsAndExactEquality) {
  struct Case {
    std::string pattern;
    std::string value;
    bool matches;
  };
  // Text is compared as it stands, without trimming, folding of case or wildcards. An empty
  // pattern is still a pattern and equals the empty text; it is not the same as an absent one.
  const Case text_cases[] = {
      {"'r0'", "r0", true},
      {"'r0'", "R0", false},
      {"'r0'", " r0", false},
      {"'r0'", "r0 ", false},
      {"'r*'", "r0", false},  // no wildcards
      {"{ value = 'r0' }", "r0", true},
      {"{ value = 'r0', operator = 'NotEquals' }", "r0", false},
      {"{ value = 'r0', operator = 'NotEquals' }", "r1", true},
      {"''", "", true},
  };
  for (const auto& c : text_cases) {
    EXPECT_EQ(matches(c.value, std::optional(pattern<std::string>(c.pattern))), c.matches)
        << c.pattern << " / " << c.value;
  }

  // NotEquals "Primary" on a role: every role but Primary.
  auto not_primary =
      std::optional(pattern<velk::Role>("{ value = 'Primary', operator = 'NotEquals' }"));
  // Walks all roles, so a role added later is expected to match NotEquals Primary too.
  for (velk::Role r : velk::Role::iterator()) {
    EXPECT_EQ(matches(r, not_primary), r != velk::Role::Primary) << r.name();
  }
  EXPECT_TRUE(matches(std::int32_t{-7}, std::optional(pattern<std::int32_t>("-7"))));
  EXPECT_FALSE(matches(std::int32_t{7}, std::optional(pattern<std::int32_t>("-7"))));
  // 1099511627776 is 2 to the power of 40, too large for 32 bits, so a value narrowed on the way
  // would no longer match.
  EXPECT_TRUE(
      matches(std::uint64_t{1} << 40, std::optional(pattern<std::uint64_t>("1099511627776"))));
  EXPECT_FALSE(matches(false, std::optional(pattern<bool>("true"))));
  EXPECT_TRUE(
      matches(false, std::optional(pattern<bool>("{ value = true, operator = 'NotEquals' }"))));
}

TEST(BasicPatternMatch, AbsentPatternMatchesEverything) {
  // An empty optional stands for a field the rule leaves out. It sets no condition, so the empty
  // text, 0 and false match below as well.
  const std::optional<BasicPattern<velk::DiskState>> none;
  for (velk::DiskState d : velk::DiskState::iterator()) EXPECT_TRUE(matches(d, none));
  EXPECT_TRUE(matches(std::string(), std::optional<BasicPattern<std::string>>()));
  EXPECT_TRUE(matches(std::int32_t{0}, std::optional<BasicPattern<std::int32_t>>()));
  EXPECT_TRUE(matches(false, std::optional<BasicPattern<bool>>()));
}

TEST(BasicPatternIdentity, FormIsPartOfEqualityAndHash) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The operator is filled in on reading, so a table without one equals a table that spells out
  // Equals. A bare value stays a different form even though it matches the same values.
  const Case cases[] = {
      // A bare value and a table holding only it match alike but differ.
      {"'Primary'", "{ value = 'Primary' }", false},
      {"'Primary'", "{ value = 'Primary', operator = 'Equals' }", false},
      {"{ value = 'Primary' }", "{ value = 'Primary', operator = 'Equals' }", true},
      {"{ value = 'Primary' }", "{ value = 'Primary', operator = 'NotEquals' }", false},
      {"{ value = 'Primary' }", "{ value = 'Secondary' }", false},
      {"'Primary'", "'Primary'", true},
      {"'Primary'", "'Secondary'", false},
  };
  for (const auto& c : cases) {
    auto a = pattern<velk::Role>(c.a), b = pattern<velk::Role>(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
    // Equal patterns must share a hash, or a hashed lookup would miss them. The reverse is not
    // asked for in this loop, since unequal patterns may collide in general.
    if (c.equal) {
      EXPECT_EQ(zundar::hash_of(a), zundar::hash_of(b)) << c.a;
    }
  }
  // Unequal forms of one value hash apart as well.
  EXPECT_NE(zundar::hash_of(pattern<std::string>("'x'")),
            zundar::hash_of(pattern<std::string>("{ value = 'x' }")));

  auto p = pattern<std::string>("'x'");
  auto q = pattern<std::string>("{ value = 'x' }");
  // The two forms differ in identity only: both accept "x" and both refuse "y".
  for (const auto& v : {"x", "y"})
    EXPECT_EQ(matches(std::string(v), std::optional(p)), matches(std::string(v), std::optional(q)));
}

TEST(BasicPatternIdentity, DebugForms) {
  EXPECT_EQ(zundar::debug_string(BasicPatternOperator::NotEquals), "NotEquals");
  // An optional pattern adds Some(...) around the pattern's own debug form, and the role is
  // printed by its bare name, without quotes.
  EXPECT_EQ(zundar::debug_string(std::optional(pattern<velk::Role>("'Primary'"))),
            "Some(Default(Primary))");
  // The pretty form puts each field on its own line, indented by four blanks and with a comma
  // after the last one too. The double quote inside the value is escaped in the output.
  EXPECT_EQ(
      zundar::debug_pretty(pattern<std::string>("{ value = 'a\"b', operator = 'NotEquals' }")),
      "WithOperator {\n    value: \"a\\\"b\",\n    operator: NotEquals,\n}");
}

// Checked when the file is compiled, so a type that no longer fits its pattern breaks the build
// and not a test run. Plain values pair with BasicPattern of the same type.
static_assert(zundar::matchable::PartialMatchable<velk::Role, BasicPattern<velk::Role>>);
static_assert(zundar::matchable::PartialMatchable<std::string, BasicPattern<std::string>>);
// These update types pair with a pattern type of their own instead of a BasicPattern, and have to
// meet the same concept.
static_assert(
    zundar::matchable::PartialMatchable<velk::DeviceUpdateState, velk::DeviceUpdateStatePattern>);
static_assert(zundar::matchable::PartialMatchable<velk::PeerDevicePluginUpdate,
                                                  velk::PeerDevicePluginUpdatePattern>);
