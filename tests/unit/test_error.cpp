/*
 * Checks how Error renders a chain of contexts and how with_context turns a thrown exception into
 * such a chain.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/error.hpp"

using zundar::Error;

TEST(Error, ContextChainRenderings) {
  struct Case {
    std::vector<std::string> inner_to_outer;
    std::string joined;
    std::string report;
  };
  // joined runs from the outermost message to the root. report numbers the causes only when there
  // are several: one cause stands alone, two become 0 and 1.
  const Case cases[] = {
      {{"boom"}, "boom", "Error: boom\n"},
      {{"No such file", "Could not read config file: zundar.toml"},
       "Could not read config file: zundar.toml: No such file",
       "Error: Could not read config file: zundar.toml\n\nCaused by:\n    No such file\n"},
      {{"root", "middle", "outer"},
       "outer: middle: root",
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
  };
  for (const auto& c : cases) {
    Error e(c.inner_to_outer.front());
    // Each context becomes the new outermost message, which is what what() then returns.
    for (size_t i = 1; i < c.inner_to_outer.size(); ++i) e.context(c.inner_to_outer[i]);
    EXPECT_STREQ(e.what(), c.inner_to_outer.back().c_str());
    EXPECT_EQ(e.joined(), c.joined);
    EXPECT_EQ(e.report(), c.report);
  }
}

TEST(Error, WithContextWrapsEveryException) {
  try {
    zundar::with_context("outer", [] { throw std::runtime_error("inner"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "outer: inner");
  }
  try {
    // An Error keeps its kind when wrapped, so callers can still test for InvalidData after
    // context was added.
    zundar::with_context("outer", [] { throw Error("x", zundar::ErrorKind::InvalidData); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "outer: x");
    EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData);
  }
  EXPECT_EQ(zundar::with_context("unused", [] { return 7; }), 7);
}
