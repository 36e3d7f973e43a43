/*
 * Checks the debug text that ZUNDAR_DEBUG_RECORD and debug_fmt give for a nested sample value, on
 * one line and indented, and how strings are escaped in it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "util/debug_fmt.hpp"

namespace sample {

enum class Disk { UpToDate, DUnknown };
// An enum gets its text from a hand-written overload, kept in the enum's own namespace so that
// argument-dependent lookup can find it.
inline void debug_fmt(zundar::debug::Writer& w, Disk d) {
  w.raw(d == Disk::UpToDate ? "UpToDate" : "DUnknown");
}

struct Inner {
  int volume = 0;
  Disk disk = Disk::DUnknown;
};
// The fields are printed in the order listed here.
ZUNDAR_DEBUG_RECORD(Inner, volume, disk)

struct Outer {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> none;
  bool open = false;
  long long size = 0;
  std::vector<Inner> items;
  std::vector<int> empty;
  std::map<std::string, int> env;
};
ZUNDAR_DEBUG_RECORD(Outer, name, path, none, open, size, items, empty, env)

}  // namespace sample

namespace {
sample::Outer sample_value() {
  // Filled by position, so the values must follow the field order of Outer. They cover a set and
  // an unset optional, a negative number, and a filled and an empty list.
  return {"r0", "C:\\dev", std::nullopt, true, -5, {{1, sample::Disk::UpToDate}}, {}, {{"A", 1}}};
}
}  // namespace

TEST(DebugFmt, OneLineLayout) {
  EXPECT_EQ(zundar::debug_string(sample_value()),
            "Outer { name: \"r0\", path: Some(\"C:\\\\dev\"), none: None, open: true, size: -5, "
            "items: [Inner { volume: 1, disk: UpToDate }], empty: [], env: {\"A\": 1} }");
  EXPECT_EQ(fmt::format("{}", zundar::dbg(sample_value().items[0])),
            "Inner { volume: 1, disk: UpToDate }");
}

TEST(DebugFmt, MultiLineLayout) {
  const char* expected = R"(Outer {
    name: "r0",
    path: Some(
        "C:\\dev",
    ),
    none: None,
    open: true,
    size: -5,
    items: [
        Inner {
            volume: 1,
            disk: UpToDate,
        },
    ],
    empty: [],
    env: {
        "A": 1,
    },
})";
  // Each nested element gets its own line and a trailing comma, but an empty list stays [] on one
  // line.
  EXPECT_EQ(zundar::debug_pretty(sample_value()), expected);
  EXPECT_EQ(fmt::format("{:#}", zundar::dbg(sample_value())), expected);
}

TEST(DebugFmt, TextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(zundar::debug_string(c.in), c.out) << c.in;
}
