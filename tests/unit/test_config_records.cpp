// The plugin configuration records and the listening address.
#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"
#include "config/config.hpp"
#include "toml/reader.hpp"

using zundar::Error;
using zundar::config::LocalAddress;
using zundar::config::parse_config;
namespace promoter = zundar::plugin::promoter;
namespace prometheus = zundar::plugin::prometheus;
namespace agentx = zundar::plugin::agentx;
namespace debugger = zundar::plugin::debugger;

namespace {

// The innermost message of the failure, or "" on success.
template <class F>
std::string root_failure(F&& fn) {
  // Only zundar::Error is caught. An exception of another type leaves the helper, and gtest then
  // reports the test as failed instead of comparing a message.
  try {
    fn();
  } catch (const Error& e) {
    // Comparing just the last chain entry keeps the expected strings independent of any context
    // that comes before it in the chain.
    return e.chain().back();
  }
  // A case that expects a message therefore also fails when the input is accepted, because "" does
  // not match it.
  return "";
}

// Takes a whole TOML document. The size check is an EXPECT because gtest's ASSERT macros need a
// function returning void; if the list is empty, at(0) throws std::out_of_range, so no missing
// element is read.
promoter::PromoterConfig one_promoter(const std::string& text) {
  auto c = parse_config(text);
  EXPECT_EQ(c.plugins.promoter.size(), 1u) << text;
  return c.plugins.promoter.at(0);
}

// The keys are pasted right after the table header, so TOML assigns them to r0. With "" the table
// still exists but is empty, which makes this the way to obtain a resource made purely of
// defaults.
promoter::PromoterOptResource one_resource(const std::string& keys) {
  auto p = one_promoter("[[promoter]]\n[promoter.resources.r0]\n" + keys);
  EXPECT_EQ(p.resources.size(), 1u);
  return p.resources.at("r0");
}

// Uses the same document layout as one_resource, but parses inside root_failure so that the
// message can be compared.
std::string resource_failure(const std::string& keys) {
  return root_failure([&] { parse_config("[[promoter]]\n[promoter.resources.r0]\n" + keys); });
}

// The text is a raw TOML value, quotes included. That lets callers pass a bare number or an array
// as well as a string, to test values of the wrong type.
LocalAddress address(const std::string& text) {
  auto c = parse_config("[[prometheus]]\naddress = " + text);
  return c.plugins.prometheus.at(0).address;
}

}  // namespace

// ---- promoter ----

TEST(PromoterConfig, EmptySectionAndDefaults) {
  // A bare section header still produces one promoter entry, with an empty resource map and no id.
  auto p = one_promoter("[[promoter]]\n");
  EXPECT_TRUE(p.resources.empty());
  EXPECT_FALSE(p.id);
  // Comparing the debug text pins the defaults, the field order and the enum names in one check. A
  // new field or a changed default has to be reflected here.
  EXPECT_EQ(zundar::debug_string(one_resource("")),
            "PromoterOptResource { start: [], stop: [], on_stop_failure: \"\", "
            "stop_services_on_exit: false, runner: Systemd, dependencies_as: Requires, "
            "target_as: Requires, on_velk_demote_failure: None, sleep_before_promote_factor: 1, "
            "preferred_nodes: [], preferred_nodes_policy: Always, secondary_force: true, "
            "on_quorum_loss: Shutdown, fencing_promote_delay: 5 }");
}

TEST(PromoterConfig, EveryKey) {
  // Each known key gets a value different from its default, so a key that was silently skipped
  // would show up below. `Start` and `unknown` check that key names are case-sensitive and that
  // unrecognised keys are ignored. The delay is the largest integer a signed 64-bit TOML value can
  // hold.
  auto r = one_resource(
      "start = ['ocf:a:b x=1', 'ocf:a:c', 'ocf:a:b x=1', '']\nstop = ['s']\n"
      "on-stop-failure = 'echo'\nstop-services-on-exit = true\nrunner = 'shell'\n"
      "dependencies-as = 'Wants'\ntarget-as = 'BindsTo'\n"
      "on-velk-demote-failure = 'poweroff-immediate'\nsleep-before-promote-factor = 0\n"
      "preferred-nodes = ['n1', 'n2']\npreferred-nodes-policy = 'start-only'\n"
      "secondary-force = false\non-quorum-loss = 'freeze'\nfencing-promote-delay = "
      "9223372036854775807\nStart = ['ignored']\nunknown = 1\n");
  // The list is kept as written: order, the repeated entry and the empty string all survive.
  EXPECT_EQ(r.start, (std::vector<std::string>{"ocf:a:b x=1", "ocf:a:c", "ocf:a:b x=1", ""}));
  EXPECT_EQ(r.stop, std::vector<std::string>{"s"});
  EXPECT_EQ(r.on_stop_failure, "echo");
  EXPECT_TRUE(r.stop_services_on_exit);
  EXPECT_EQ(r.runner, promoter::Runner::Shell);
  EXPECT_EQ(r.dependencies_as, promoter::SystemdDependency::Wants);
  EXPECT_EQ(r.target_as, promoter::SystemdDependency::BindsTo);
  EXPECT_EQ(r.on_velk_demote_failure, promoter::SystemdFailureAction::PoweroffImmediate);
  EXPECT_EQ(r.sleep_before_promote_factor, 0u);
  EXPECT_EQ(r.preferred_nodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(r.preferred_nodes_policy, promoter::PreferredNodesPolicy::StartOnly);
  EXPECT_FALSE(r.secondary_force);
  EXPECT_EQ(r.on_quorum_loss, promoter::QuorumLossPolicy::Freeze);
  EXPECT_EQ(r.fencing_promote_delay, 9223372036854775807u);

  // 4294967295 is the largest u32. ValueErrors tries the next number up and expects it to be
  // refused.
  EXPECT_EQ(one_resource("sleep-before-promote-factor = 4294967295").sleep_before_promote_factor,
            4294967295u);
  // Here a default is spelled out. The value alone would look the same without the key, but a
  // spelling the reader did not know would throw.
  EXPECT_EQ(one_resource("runner = 'systemd'").runner, promoter::Runner::Systemd);
  EXPECT_EQ(one_resource("dependencies-as = 'Requires'").dependencies_as,
            promoter::SystemdDependency::Requires);
  EXPECT_EQ(one_resource("on-velk-demote-failure = 'exit-force'").on_velk_demote_failure,
            promoter::SystemdFailureAction::ExitForce);
}

TEST(PromoterConfig, ValueErrors) {
  struct Case {
    const char* keys;
    const char* error;
  };
  // Enum spellings are case-sensitive and their style depends on the key: `Requires` is
  // capitalised, `shutdown` is not. The message joins two choices with "or" and lists longer sets
  // after "one of". A number of the right type but out of range gives "invalid value", while a
  // wrong type gives "invalid type".
  const Case cases[] = {
      {"on-quorum-loss = 'Freeze'", "unknown variant `Freeze`, expected `shutdown` or `freeze`"},
      {"dependencies-as = 'requires'",
       "unknown variant `requires`, expected one of `Wants`, `Requires`, `Requisite`, `BindsTo`"},
      {"on-velk-demote-failure = 'halt'",
       "unknown variant `halt`, expected one of `none`, `reboot`, `reboot-force`, "
       "`reboot-immediate`, `poweroff`, `poweroff-force`, `poweroff-immediate`, `exit`, "
       "`exit-force`"},
      {"runner = 'Shell'", "unknown variant `Shell`, expected `systemd` or `shell`"},
      {"preferred-nodes-policy = 'never'",
       "unknown variant `never`, expected `always` or `start-only`"},
      {"runner = 1", "invalid type: integer `1`, expected string or map"},
      {"target-as = ['Wants']", "invalid type: sequence, expected string or map"},
      {"on-quorum-loss = true", "invalid type: boolean `true`, expected string or map"},
      {"sleep-before-promote-factor = -1", "invalid value: integer `-1`, expected u32"},
      {"sleep-before-promote-factor = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"sleep-before-promote-factor = '1'", "invalid type: string \"1\", expected u32"},
      {"fencing-promote-delay = -5", "invalid value: integer `-5`, expected u64"},
      {"start = 'ocf:a:b'", "invalid type: string \"ocf:a:b\", expected a sequence"},
      {"start = ['a', 1]", "invalid type: integer `1`, expected a string"},
      {"preferred-nodes = [true]", "invalid type: boolean `true`, expected a string"},
      {"on-stop-failure = 1.5", "invalid type: floating point `1.5`, expected a string"},
      {"stop-services-on-exit = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"secondary-force = 1", "invalid type: integer `1`, expected a boolean"},
      {"start = []\nstart = []", "duplicate field `start`"},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_failure(c.keys), c.error) << c.keys;

  // These four fail above the level of a single resource's keys, so they cannot go through
  // resource_failure: the resource map, a resource that is not a table, the section itself and its
  // id.
  EXPECT_EQ(root_failure([] { parse_config("[[promoter]]\nresources = 1"); }),
            "invalid type: integer `1`, expected a map");
  EXPECT_EQ(root_failure([] { parse_config("[[promoter]]\nresources = { r = 1 }"); }),
            "invalid type: integer `1`, expected struct PromoterOptResource");
  // The inner empty array shows that a promoter has no positional form, unlike the debugger,
  // prometheus and agentx sections tested further down.
  EXPECT_EQ(root_failure([] { parse_config("promoter = [[]]"); }),
            "invalid type: sequence, expected struct PromoterConfig");
  EXPECT_EQ(root_failure([] { parse_config("[[promoter]]\nid = 1"); }),
            "invalid type: integer `1`, expected a string");
}

TEST(PromoterConfig, ResourcesInByteOrder) {
  // The tables are declared out of order on purpose. Quoting "r.1" makes the dot part of the name;
  // unquoted, TOML would read it as a table nested inside r.
  auto p = one_promoter(
      "[[promoter]]\nid = 'x'\nother = 1\n[promoter.resources.b]\n[promoter.resources.a]\n"
      "[promoter.resources.res2]\n[promoter.resources.res10]\n[promoter.resources.B]\n"
      "[promoter.resources.\"r.1\"]\nstart = ['ocf:x:y']\n");
  std::vector<std::string> names;
  for (const auto& [name, r] : p.resources) names.push_back(name);
  // Names compare byte by byte, not alphabetically or numerically. `B` (0x42) precedes `a` (0x61),
  // the dot in `r.1` sorts before the `e` in `res10`, and `res10` precedes `res2` because '1' is
  // less than '2'.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "r.1", "res10", "res2"}));
  EXPECT_EQ(p.resources.at("r.1").start, std::vector<std::string>{"ocf:x:y"});
  EXPECT_EQ(p.id, "x");
}

TEST(PromoterConfig, EqualityHashAndDebugForm) {
  const std::string base =
      "[[promoter]]\n[promoter.resources.a]\nstart = ['s1', 's2']\n[promoter.resources.b]\n";
  auto a = one_promoter(base);
  // Reordered tables and keys: the same configuration.
  auto same = one_promoter(
      "[[promoter]]\n[promoter.resources.b]\n[promoter.resources.a]\nstart = ['s1', 's2']\n");
  EXPECT_EQ(a, same);
  // Equal values must hash alike, or hashed containers would treat one configuration as two.
  EXPECT_EQ(std::hash<promoter::PromoterConfig>{}(a), std::hash<promoter::PromoterConfig>{}(same));

  // Each text differs from the base in one respect: an extra resource, an id, the order of start,
  // a stop entry on b, or a delay of 6 instead of 5. The `stop = []` on a merely repeats the
  // default, so it does not count as a difference.
  const std::vector<std::string> changed = {
      base + "[promoter.resources.c]\n",
      "[[promoter]]\nid = 'x'\n[promoter.resources.a]\nstart = ['s1', "
      "'s2']\n[promoter.resources.b]\n",
      "[[promoter]]\n[promoter.resources.a]\nstart = ['s2', 's1']\n[promoter.resources.b]\n",
      "[[promoter]]\n[promoter.resources.a]\nstart = ['s1', 's2']\nstop = []\n"
      "[promoter.resources.b]\nstop = ['x']\n",
      "[[promoter]]\n[promoter.resources.a]\nstart = ['s1', 's2']\n[promoter.resources.b]\n"
      "fencing-promote-delay = 6\n",
  };
  for (const auto& text : changed) {
    auto other = one_promoter(text);
    EXPECT_NE(a, other) << text;
    // A hash may legally collide for unequal values, but these inputs are required to differ.
    // Leaving one of the varied fields out of the hash would make its case fail.
    EXPECT_NE(std::hash<promoter::PromoterConfig>{}(a),
              std::hash<promoter::PromoterConfig>{}(other))
        << text;
  }
  // The quotes inside the id check escaping in the debug text. The pretty form also keeps empty
  // lists on one line as [] while spreading structs, maps and Some over several.
  auto with_id = one_promoter("[[promoter]]\nid = 'p \"1\"'\n[promoter.resources.a]\n");
  EXPECT_EQ(zundar::debug_pretty(with_id),
            "PromoterConfig {\n"
            "    resources: {\n"
            "        \"a\": PromoterOptResource {\n"
            "            start: [],\n"
            "            stop: [],\n"
            "            on_stop_failure: \"\",\n"
            "            stop_services_on_exit: false,\n"
            "            runner: Systemd,\n"
            "            dependencies_as: Requires,\n"
            "            target_as: Requires,\n"
            "            on_velk_demote_failure: None,\n"
            "            sleep_before_promote_factor: 1,\n"
            "            preferred_nodes: [],\n"
            "            preferred_nodes_policy: Always,\n"
            "            secondary_force: true,\n"
            "            on_quorum_loss: Shutdown,\n"
            "            fencing_promote_delay: 5,\n"
            "        },\n"
            "    },\n"
            "    id: Some(\n"
            "        \"p \\\"1\\\"\",\n"
            "    ),\n"
            "}");
  EXPECT_EQ(zundar::debug_string(one_promoter("[[promoter]]")),
            "PromoterConfig { resources: {}, id: None }");
  // to_string returns the spelling used in the configuration file, such as `reboot-force`, which
  // can differ from the C++ enumerator name.
  EXPECT_EQ(promoter::to_string(promoter::SystemdFailureAction::RebootForce), "reboot-force");
  EXPECT_EQ(promoter::to_string(promoter::SystemdDependency::BindsTo), "BindsTo");
  EXPECT_EQ(promoter::to_string(promoter::QuorumLossPolicy::Freeze), "freeze");
  EXPECT_EQ(promoter::to_string(promoter::SplitBrainAvoidancePolicy::Fencing), "fencing");
}

// ---- debugger, metrics endpoint, AgentX ----

TEST(PluginRecords, TableAndPositionalForms) {
  // Each entry may be a table or an array whose values are matched to fields by position, and one
  // list can mix both. The order is address, enums, id for prometheus and address, cache_max,
  // agent_timeout, peer_states for agentx.
  auto c = parse_config(
      "debugger = [['d1'], {id = 'd2', other = 1}, {}]\n"
      "prometheus = [[':1', true, 'p1'], ['[::1]:2', false, 'p2'], {enums = true}]\n"
      "agentx = [['h:1', 5, 6, false], ['h:2'], {address = 'h:3', id = 'ignored'}]\n");
  // ASSERT stops the test here, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(c.plugins.debugger.size(), 3u);
  EXPECT_EQ(c.plugins.debugger[0].id, "d1");
  EXPECT_EQ(c.plugins.debugger[1].id, "d2");
  EXPECT_FALSE(c.plugins.debugger[2].id);

  ASSERT_EQ(c.plugins.prometheus.size(), 3u);
  EXPECT_EQ(zundar::debug_string(c.plugins.prometheus[0]),
            "PrometheusConfig { address: Unspecified(1), enums: true, id: Some(\"p1\") }");
  EXPECT_EQ(zundar::debug_string(c.plugins.prometheus[1]),
            "PrometheusConfig { address: Explicit([::1]:2), enums: false, id: Some(\"p2\") }");
  // With no address key, the endpoint falls back to the unspecified form on port 9942.
  EXPECT_EQ(zundar::debug_string(c.plugins.prometheus[2]),
            "PrometheusConfig { address: Unspecified(9942), enums: true, id: None }");

  ASSERT_EQ(c.plugins.agentx.size(), 3u);
  EXPECT_EQ(
      zundar::debug_string(c.plugins.agentx[0]),
      "AgentXConfig { address: \"h:1\", cache_max: 5, agent_timeout: 6, peer_states: false }");
  // A short agentx array is accepted: ['h:2'] sets the address, and the rest take their defaults
  // of 60, 60 and true.
  EXPECT_EQ(c.plugins.agentx[1], (agentx::AgentXConfig{"h:2", 60, 60, true}));
  // AgentX has no id field, so the id key in this table is dropped like any unknown key.
  EXPECT_EQ(c.plugins.agentx[2], (agentx::AgentXConfig{"h:3", 60, 60, true}));
  EXPECT_EQ(parse_config("[[agentx]]").plugins.agentx.at(0),
            (agentx::AgentXConfig{"localhost:705", 60, 60, true}));
  EXPECT_EQ(zundar::debug_pretty(parse_config("[[prometheus]]").plugins.prometheus.at(0)),
            "PrometheusConfig {\n    address: Unspecified(\n        9942,\n    ),\n"
            "    enums: false,\n    id: None,\n}");
}

TEST(PluginRecords, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positional entries have two length errors: too few elements names the struct, too many gives
  // the allowed count. For prometheus, both [] and [':1', true] report length 2, so address and
  // enums can be absent but the third element, id, cannot. The agent timeout has its own upper
  // limit of 255 seconds, with its own message.
  const Case cases[] = {
      {"debugger = [[]]", "invalid length 0, expected struct DebuggerConfig with 1 element"},
      {"debugger = [['a', 'b']]", "invalid length 2, expected 1 element in sequence"},
      {"debugger = [1]", "invalid type: integer `1`, expected struct DebuggerConfig"},
      {"[[debugger]]\nid = 2", "invalid type: integer `2`, expected a string"},
      {"prometheus = [[]]", "invalid length 2, expected struct PrometheusConfig with 3 elements"},
      {"prometheus = [[':1', true]]",
       "invalid length 2, expected struct PrometheusConfig with 3 elements"},
      {"prometheus = [[':1', true, 'a', 'b']]",
       "invalid length 4, expected 3 elements in sequence"},
      {"[[prometheus]]\nenums = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"[[prometheus]]\naddress = ':9942'\naddress = ':1'", "duplicate field `address`"},
      {"agentx = [['a', 1, 2, true, 5]]", "invalid length 5, expected 4 elements in sequence"},
      {"[[agentx]]\ncache-max = -1", "invalid value: integer `-1`, expected u64"},
      {"[[agentx]]\naddress = 705", "invalid type: integer `705`, expected a string"},
      {"[[agentx]]\npeer-states = 'no'", "invalid type: string \"no\", expected a boolean"},
      {"[[agentx]]\nagent-timeout = 256",
       "invalid value: integer `256`, expected at most 255 seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_failure([&] { parse_config(c.text); }), c.error) << c.text;
  }
  // Both ends of the accepted range, 0 and 255, are read unchanged.
  EXPECT_EQ(parse_config("[[agentx]]\nagent-timeout = 0").plugins.agentx.at(0).agent_timeout, 0u);
  EXPECT_EQ(parse_config("[[agentx]]\nagent-timeout = 255").plugins.agentx.at(0).agent_timeout,
            255u);
}

TEST(PluginRecords, EqualityAndHash) {
  // Entries are compared by index below, so their order matters. The first of each kind is all
  // defaults; later ones either restate a default, add an ignored key or change one field.
  auto c = parse_config(
      "[[debugger]]\n[[debugger]]\n[[debugger]]\nid = 'a'\n"
      "[[prometheus]]\n[[prometheus]]\naddress = ':9942'\n[[prometheus]]\naddress = "
      "'[::]:9942'\n[[prometheus]]\nid = 'x'\n"
      "[[agentx]]\n[[agentx]]\naddress = 'localhost:705'\nid = 'ignored'\n[[agentx]]\n"
      "peer-states = false\n");
  const auto& d = c.plugins.debugger;
  EXPECT_EQ(d[0], d[1]);
  EXPECT_EQ(std::hash<debugger::DebuggerConfig>{}(d[0]),
            std::hash<debugger::DebuggerConfig>{}(d[1]));
  EXPECT_NE(d[0], d[2]);
  const auto& p = c.plugins.prometheus;
  std::hash<prometheus::PrometheusConfig> ph;
  // Writing out ':9942' gives the same value as omitting the address, so equality depends on the
  // result and not on how it was written.
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(ph(p[0]), ph(p[1]));
  EXPECT_NE(p[0], p[2]);  // the same port, but an explicit address
  EXPECT_NE(ph(p[0]), ph(p[2]));
  EXPECT_NE(p[0], p[3]);
  const auto& a = c.plugins.agentx;
  std::hash<agentx::AgentXConfig> ah;
  // The ignored id leaves no trace in the record, and the spelled-out address equals the default,
  // so the two entries match.
  EXPECT_EQ(a[0], a[1]);
  EXPECT_EQ(ah(a[0]), ah(a[1]));
  EXPECT_NE(a[0], a[2]);
  EXPECT_NE(ah(a[0]), ah(a[2]));
}

// ---- listening address ----

TEST(LocalAddress, ReadingTable) {
  struct Case {
    const char* text;   // TOML value
    const char* shown;  // text form, or "" when reading fails
    const char* debug;
  };
  // Accepted texts come back normalised: ':+80' becomes ":80", port 080 becomes 80, and zone %0
  // disappears. In IPv6 the longest run of zero groups is shortened, so 1:0:0:2:0:0:0:3 gives
  // 1:0:0:2::3, while a single zero group stays. Refused inputs include host names, IPv6 without
  // brackets, octets with leading zeros and a "::" that would stand for no group.
  const Case cases[] = {
      {"':0'", ":0", "Unspecified(0)"},
      {"':9942'", ":9942", "Unspecified(9942)"},
      {"':+80'", ":80", "Unspecified(80)"},
      {"':65535'", ":65535", "Unspecified(65535)"},
      {"'127.0.0.1:9942'", "127.0.0.1:9942", "Explicit(127.0.0.1:9942)"},
      {"'0.0.0.0:0'", "0.0.0.0:0", "Explicit(0.0.0.0:0)"},
      {"'[::]:9942'", "[::]:9942", "Explicit([::]:9942)"},
      {"'[::1]:080'", "[::1]:80", "Explicit([::1]:80)"},
      {"'[FE80::1%4]:1'", "[fe80::1%4]:1", "Explicit([fe80::1%4]:1)"},
      {"'[fe80::1%0]:1'", "[fe80::1]:1", "Explicit([fe80::1]:1)"},
      {"'[1:0:0:2:0:0:0:3]:1'", "[1:0:0:2::3]:1", "Explicit([1:0:0:2::3]:1)"},
      {"'[1:0:2:3:4:5:6:7]:1'", "[1:0:2:3:4:5:6:7]:1", "Explicit([1:0:2:3:4:5:6:7]:1)"},
      {"'[1:2:3:4:5:6:7::]:1'", "[1:2:3:4:5:6:7:0]:1", "Explicit([1:2:3:4:5:6:7:0]:1)"},
      {"'[::ffff:10.0.0.1]:5'", "[::ffff:10.0.0.1]:5", "Explicit([::ffff:10.0.0.1]:5)"},
      {"'[64:ff9b::10.0.0.1]:5'", "[64:ff9b::a00:1]:5", "Explicit([64:ff9b::a00:1]:5)"},
      {"':'", "", ""},
      {"':65536'", "", ""},
      {"':-1'", "", ""},
      {"'9942'", "", ""},
      {"9942", "", ""},
      {"'localhost:9942'", "", ""},
      {"'::1:9942'", "", ""},
      {"'[::1]'", "", ""},
      {"'127.0.0.1'", "", ""},
      {"'127.0.0.01:1'", "", ""},
      {"'256.0.0.1:1'", "", ""},
      {"'[1::2::3]:1'", "", ""},
      {"'[1:2:3:4:5:6:7:8:9]:1'", "", ""},
      {"'[1:2:3:4::5:6:7:8]:1'", "", ""},
      {"'[1.2.3.4::]:1'", "", ""},
      {"'[::1%x]:1'", "", ""},
      {"'[::1]:65536'", "", ""},
      {"' :1'", "", ""},
      {"[':1']", "", ""},
  };
  for (const auto& c : cases) {
    // An empty shown text marks a refused input. The expected message is the same for each,
    // because the reader tries both forms and reports neither one's own reason.
    if (*c.shown == '\0') {
      EXPECT_EQ(root_failure([&] { address(c.text); }),
                "data did not match any variant of untagged enum LocalAddress")
          << c.text;
      continue;
    }
    LocalAddress a = address(c.text);
    EXPECT_EQ(a.to_string(), c.shown) << c.text;
    // The fmt formatter must agree with to_string.
    EXPECT_EQ(fmt::format("{}", a), c.shown);
    EXPECT_EQ(zundar::debug_string(a), c.debug) << c.text;
    // The text form reads back to an equal value.
    LocalAddress again = address(std::string("'") + c.shown + "'");
    EXPECT_EQ(again, a) << c.text;
    EXPECT_EQ(std::hash<LocalAddress>{}(again), std::hash<LocalAddress>{}(a));
  }
}

TEST(LocalAddress, UnspecifiedFormAlone) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Calling unspecified_de directly exposes the detailed reasons that the combined reader replaces
  // with its general message. The colon is checked first, so '' and '9942' fail alike; ':' leaves
  // no digits, ':+' has a sign without digits, and 65536 is one more than a port can hold.
  const Case cases[] = {
      {"'9942'", "expected ':' to start unspecified address"},
      {"''", "expected ':' to start unspecified address"},
      {"':'", "cannot parse integer from empty string"},
      {"':+'", "invalid digit found in string"},
      {"':-1'", "invalid digit found in string"},
      {"':1x'", "invalid digit found in string"},
      {"':65536'", "number too large to fit in target type"},
      {"1", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // The reader takes a parsed node, so the value is wrapped in a small document. The key is
    // always "a", which is why the find result is dereferenced without a check.
    auto doc = zundar::config::parse_toml(std::string("a = ") + c.text);
    EXPECT_EQ(root_failure([&] { zundar::config::unspecified_de(*doc.find("a")); }), c.error)
        << c.text;
  }
  // Leading zeros are skipped and the number is read as decimal, so 00443 gives 443.
  auto doc = zundar::config::parse_toml("a = ':00443'");
  EXPECT_EQ(zundar::config::unspecified_de(*doc.find("a")), 443);
}

TEST(LocalAddress, SocketAddressesAndEquality) {
  // An unspecified address expands to the wildcard of both families, IPv6 first. Code that binds
  // in list order depends on that sequence.
  auto wild = LocalAddress::unspecified(9942).to_socket_addrs();
  ASSERT_EQ(wild.size(), 2u);
  EXPECT_EQ(zundar::net::to_string(wild[0]), "[::]:9942");
  EXPECT_EQ(zundar::net::to_string(wild[1]), "0.0.0.0:9942");
  auto one = address("'10.1.2.3:4'").to_socket_addrs();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(zundar::net::to_string(one[0]), "10.1.2.3:4");

  EXPECT_EQ(LocalAddress(), LocalAddress::unspecified(0));
  // The explicit [::] is one address, while the unspecified form stands for two, so they must stay
  // distinct even with the same port. The hash check below holds them apart as well.
  EXPECT_NE(address("'[::]:9942'"), LocalAddress::unspecified(9942));
  EXPECT_NE(std::hash<LocalAddress>{}(address("'[::]:9942'")),
            std::hash<LocalAddress>{}(LocalAddress::unspecified(9942)));
  // The braces zero the remaining fields, so the copy differs from the original in flowinfo alone.
  // This shows that equality covers the whole socket address, not just IP and port.
  zundar::net::SocketAddrV6 v6{};
  v6.port = 1;
  zundar::net::SocketAddrV6 flow = v6;
  flow.flowinfo = 7;
  EXPECT_NE(LocalAddress::explicit_addr(v6), LocalAddress::explicit_addr(flow));
  EXPECT_EQ(zundar::debug_pretty(address("'[::1]:2'")), "Explicit(\n    [::1]:2,\n)");
}
