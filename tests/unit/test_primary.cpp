#include <gtest/gtest.h>

#include "base/error.hpp"
#include "model/primary.hpp"
#include "test_support.hpp"

using zundar::testing::Fakes;
using zundar::velk::PrimaryOn;

namespace {

// The connections text is pasted in unchanged, so pass either nothing or conn() objects already
// joined by commas; the caller adds the brackets of the outer list.
std::string res(const std::string& role, const std::string& connections) {
  return R"({"name": "r0", "node-id": 0, "role": ")" + role +
         R"(", "suspended": false, "devices": [], "connections": [)" + connections + "]}";
}
std::string conn(const std::string& name, const std::string& peer_role) {
  return R"({"peer-node-id": 1, "name": ")" + name + R"(", "connection-state": "Connected",)" +
         R"( "congested": false, "peer-role": ")" + peer_role + R"(", "peer_devices": []})";
}

// The answer's display and terminal forms, or the error.
std::string answer(const Fakes& fakes, const std::string& json, int exit_code = 0) {
  fakes.scenario("velksetup", "out " + json + "\nexit " + std::to_string(exit_code) + "\n");
  try {
    const PrimaryOn p = zundar::velk::get_primary("r0");
    return fmt::format("{} / {}", p, p.terminal(true));
  } catch (const zundar::Error& e) {
    return "error: " + e.joined();
  }
}

}  // namespace

TEST(PrimaryLookup, Answers) {
  Fakes fakes;
  // The blanks around the name are deliberate: the first row expects plain "node-a", so the lookup
  // has to trim them.
  fakes.scenario("hostname", "out  node-a \n");
  struct Case {
    std::string json;
    std::string expected;
  };
  // Order and precedence matter here. In the first row both sides are Primary and this node wins;
  // in the second, c and d are both Primary peers and the earlier one, c, is the answer.
  const Case cases[] = {
      {"[" + res("Primary", conn("b", "Primary")) + "]", "node-a / this node"},
      {"[" +
           res("Secondary",
               conn("b", "Secondary") + "," + conn("c", "Primary") + "," + conn("d", "Primary")) +
           "]",
       "c / node 'c'"},
      {"[" + res("Secondary", "") + "]", "unknown / <unknown>"},
      {"[" + res("Unknown", conn("b", "Unknown")) + "]", "unknown / <unknown>"},
      // The positional form of the records.
      {R"([["Secondary", [["b", "Primary"]]]])", "b / node 'b'"},
      {"[]", "error: resources length from velksetup status not exactly 1"},
      {"[" + res("Secondary", "") + "," + res("Secondary", "") + "]",
       "error: resources length from velksetup status not exactly 1"},
      {"[" + res("primary", "") + "]",
       "error: unknown variant `primary`, expected one of `Unknown`, `Primary`, `Secondary`"},
      {R"([{"role": "Secondary", "connections": [{"name": "b", "peer-role": "Primary"},)"
       R"( {"name": "c"}]}])",
       "error: missing field `peer-role`"},
      {R"([{"role": "Primary", "role": "Primary", "connections": []}])",
       "error: duplicate field `role`"},
      {R"([{"connections": []}])", "error: missing field `role`"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(fakes, c.json), c.expected) << c.json;
  EXPECT_EQ(fakes.calls().back(), "velksetup \"status\" \"--json\" \"r0\"");
}

TEST(PrimaryLookup, FailedToolIsNotRead) {
  Fakes fakes;
  // The JSON is a valid Primary answer, so only exit code 10 can cause the error.
  EXPECT_EQ(answer(fakes, "[" + res("Primary", "") + "]", 10),
            "error: 'velksetup status' not executed successfully");
}
