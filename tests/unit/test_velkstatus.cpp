/*
 * Runs vs::get against a fake velksetup whose standard output and exit code come from a table.
 * Small builders paste JSON text together, and each row pairs that text with either the resource
 * it must yield or the exact error message. The loop sets up fresh fakes per row, stores the
 * returned resource or the caught error text in one variant, and compares that with the
 * expectation. It then checks the recorded command line, so the error rows also prove that the
 * tool was run once with the name asked for.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "model/velkstatus.hpp"
#include "test_support.hpp"

using zundar::testing::Fakes;
namespace vs = zundar::velkstatus;

namespace {

// Pieces of what the tool prints, with some of the many keys the reader
// does not look at.
const std::string kOptions =
    R"({"cpu-mask": "", "on-no-data-accessible": "io-error", "auto-promote": true,)"
    R"( "quorum": "majority", "on-no-quorum": "suspend-io",)"
    R"( "on-suspended-primary-outdated": "force-secondary", "quorum-minimum-redundancy": "off"})";

// `net_more` and `more` add keys to the net and the connection object.
std::string connection(const std::string& net_more = "", const std::string& more = "") {
  // Both arguments are pasted in directly after a complete value, so a non-empty one has to begin
  // with a comma. For example, net_more `, "x": 1` lands inside the net object, behind
  // "verify-alg".
  return R"({"_peer_node_id": 1, "path": [{"_this_host": {"address": "10.0.0.1:7789"}}],)"
         R"( "net": {"protocol": "C", "rr-conflict": "disconnect", "fencing": "dont-care",)"
         R"( "verify-alg": "")" +
         net_more + R"(}, "volumes": [])" + more + "}";
}

std::string resource(const std::string& name, const std::string& options,
                     const std::string& connections) {
  // Nothing is escaped or quoted here except by the surrounding text: options must be a whole JSON
  // object, and connections a comma-separated list, where an empty string gives `[]`. A raw byte
  // in the name reaches the output unchanged. With "r\xff" the bad byte has 16 bytes before it,
  // which is the index the UTF-8 error reports.
  return R"({"resource": ")" + name + R"(", "_this_host": {"node-id": 0}, "options": )" + options +
         R"(, "connections": [)" + connections + "]}";
}

const std::string kR0 = resource("r0", kOptions, connection() + ", " + connection());

// The options are filled by position, so their order is that of the struct and not of kOptions:
// "io-error" comes last here but stands second in the JSON. The connections are equal copies, as
// connection() gives the same text each time.
vs::Resource expected_r0(size_t connections) {
  vs::Resource r;
  r.resource = "r0";
  r.options = {true, "majority", "suspend-io", "force-secondary", "io-error"};
  r.connections.assign(connections, vs::Connection{{"disconnect", "dont-care"}});
  return r;
}

struct Case {
  std::string what;
  std::string out;  // the tool's standard output
  int exit_code;
  std::string name;                                  // asked for
  std::variant<vs::Resource, std::string> expected;  // the resource or the error message
};

TEST(Velkstatus, ReadsTheOneResourceTheToolShows) {
  const std::string missing_nda =
      R"({"auto-promote": true, "quorum": "majority", "on-no-quorum": "suspend-io",)"
      R"( "on-suspended-primary-outdated": "force-secondary"})";
  // Replaces the four letters of the sole `true` in kOptions, the value of auto-promote, by a
  // quoted string. The JSON stays well formed, so the type check has to refuse it and not the
  // parser.
  std::string string_promote = kOptions;
  string_promote.replace(string_promote.find("true"), 4, R"("yes")");
  vs::Resource other_net = expected_r0(1);
  other_net.connections[0].net = {"call-pri-lost", "resource-only"};

  // Repeated keys are judged by whether the record defines them: "x" or "volumes" twice is
  // ignored, "fencing" twice is an error. In the last row the stray `}` is the 20th character,
  // hence column 20.
  const std::vector<Case> cases = {
      {"two connections, other keys dropped", "[" + kR0 + "]\n", 0, "r0", expected_r0(2)},
      {"no connections", "[" + resource("r0", kOptions, "") + "]", 0, "r0", expected_r0(0)},
      {"a record given as the list of its values",
       "[" + resource("r0", kOptions, R"({"net": ["call-pri-lost", "resource-only"]})") + "]", 0,
       "r0", other_net},
      {"repeated keys the records do not define",
       "[" + resource("r0", kOptions, connection(R"(, "x": 1, "x": 2)", R"(, "volumes": 0)")) + "]",
       0, "r0", expected_r0(1)},
      {"no resource", "[]", 0, "r0", "invalid length 0, expected an array of length 1"},
      {"two resources", "[" + kR0 + "," + kR0 + "]", 0, "r0",
       "invalid length 2, expected an array of length 1"},
      {"not a list", kR0, 0, "r0", "invalid type: map, expected an array of length 1"},
      {"no options", R"([{"resource": "r0", "connections": []}])", 0, "r0",
       "missing field `options`"},
      {"an option missing", "[" + resource("r0", missing_nda, "") + "]", 0, "r0",
       "missing field `on-no-data-accessible`"},
      {"auto-promote as a string", "[" + resource("r0", string_promote, "") + "]", 0, "r0",
       R"(invalid type: string "yes", expected a boolean)"},
      {"a net key twice",
       "[" + resource("r0", kOptions, connection(R"(, "fencing": "resource-only")")) + "]", 0, "r0",
       "duplicate field `fencing`"},
      {"connections not a list",
       R"([{"resource": "r0", "options": )" + kOptions + R"(, "connections": {}}])", 0, "r0",
       "invalid type: map, expected a sequence"},
      {"name differs in case", "[" + kR0 + "]", 0, "R0",
       "res name to check ('R0') and velksetup show output ('r0') did not match"},
      {"valid output but a failed run", "[" + kR0 + "]", 10, "r0",
       "'velksetup show' not executed successfully"},
      {"output not UTF-8", "[" + resource("r\xff", kOptions, "") + "]", 0, "r0",
       "invalid utf-8 sequence of 1 bytes from index 16"},
      {"output not JSON", R"([{"resource": "r0",}])", 0, "r0",
       "parse error at line 1, column 20: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes fakes;
    // The output goes through a file, so its quotes and the raw \xff byte need no quoting in the
    // scenario text.
    zundar::testing::write_file(fakes.dir().path() / "show.json", c.out);
    fakes.scenario("velksetup", "cat show.json\nexit " + std::to_string(c.exit_code) + "\n");
    // Holds a resource or a message, so one comparison covers both outcomes: an unexpected error
    // shows up as a string where a resource was expected, and the other way round.
    std::variant<vs::Resource, std::string> got;
    try {
      got = vs::get(c.name);
    } catch (const zundar::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
    // Holds for the failing rows too. The row asking for "R0" expects that spelling to be passed
    // on, so the name is compared with the tool's answer and not checked beforehand.
    EXPECT_EQ(fakes.calls(),
              std::vector<std::string>{R"(velksetup "show" "--show-defaults" "--json" ")" + c.name +
                                       "\""});
  }
}

}  // namespace
