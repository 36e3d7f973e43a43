// `[[umh]]` entries: the rule lists and their keys, the messages of bad
// entries, the positional form, the rules as pairs of common part and update
// pattern, and the identity (equality, hash, debug form) that the plugin
// host keys running plugins by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/umh_config.hpp"

using zundar::Error;
using zundar::config::parse_config;
using namespace zundar::plugin::umh;
namespace velk = zundar::velk;

namespace {

// Shared tail of the messages for a pattern value that fits none of its accepted forms. The
// expected texts in Failures put the position in front of it, so a case there checks both where
// the value stands and why it was refused.
const std::string kUntagged = "data did not match any variant of untagged enum BasicPattern";

// A bad text makes this throw, since parse_config throws the Error that failure() catches. Tests
// that expect a good text let it escape and fail that way.
std::vector<UMHConfig> umh(const std::string& text) { return parse_config(text).plugins.umh; }

// The size check does not stop the test, so at() is what guards an empty list: it throws instead
// of reading past the end. With more than one entry the failure is recorded and the first is
// returned.
UMHConfig one(const std::string& text) {
  auto all = umh(text);
  EXPECT_EQ(all.size(), 1u) << text;
  return all.at(0);
}

// The framed message of a failed read, or "" on success.
std::string failure(const std::string& text) {
  // The parsed result is thrown away, as only the error matters here. An Error is the one
  // exception turned into text; anything else escapes to the test framework and fails the test.
  try {
    parse_config(text);
  } catch (const Error& e) {
    return e.joined();
  }
  // No expected message is empty, so a text that parses against expectation shows up as a mismatch
  // in the caller.
  return "";
}

// Fills the last member of the hand-built updates. Its name need not agree with the update's own
// resource_name: the tests below pass "any" or "x" beside it, and the resource-name pattern is
// tested by changing resource_name alone.
velk::Resource resource() { return velk::Resource::with_name("r0"); }

// A rule with just a command: empty name and env, no patterns.
template <class Rule>
Rule only_command(std::string command) {
  // Everything but the command keeps its default, so comparing a parsed rule with this one checks
  // in one step that no name, env or pattern was set.
  Rule r;
  r.common.command = std::move(command);
  return r;
}

}  // namespace

TEST(UMHConfig, EmptyEntryAndMinimalRules) {
  // A header with no keys still makes one entry, equal to a default-built configuration; no rule
  // list is mandatory.
  auto empty = one("[[umh]]\n");
  EXPECT_EQ(empty, UMHConfig{});
  EXPECT_EQ(zundar::debug_string(empty),
            "UMHConfig { resource: [], device: [], peerdevice: [], connection: [], id: None }");

  // Only `command`: empty name and env, no patterns; the pattern of its pair
  // is present and matches every update of the kind, the replayed Exists
  // updates included.
  auto c =
      one("[[umh]]\n"
          "[[umh.resource]]\ncommand = 'r'\n"
          "[[umh.device]]\ncommand = 'd'\n"
          "[[umh.peerdevice]]\ncommand = 'p'\n"
          "[[umh.connection]]\ncommand = 'c'\n");
  ASSERT_EQ(c.resource.size(), 1u);
  EXPECT_EQ(c.resource[0], only_command<ResourceRule>("r"));
  EXPECT_EQ(c.device[0], only_command<DeviceRule>("d"));
  EXPECT_EQ(c.peerdevice[0], only_command<PeerDeviceRule>("p"));
  EXPECT_EQ(c.connection[0], only_command<ConnectionRule>("c"));
  EXPECT_FALSE(c.id);

  // into_pair splits a rule into what is run and what is compared. The pattern half is an
  // optional, and it has to be present even for a rule without pattern keys.
  auto [common, pattern] = into_pair(c.device[0]);
  EXPECT_EQ(common.command, "d");
  ASSERT_TRUE(pattern.has_value());
  // The members go in order: event type, resource name, volume, old state, new state, resource.
  // The name and volume 7 are arbitrary, because a rule without patterns must not look at them.
  velk::DevicePluginUpdate exists{velk::EventType::Exists, "any", 7, {}, {}, resource()};
  exists.new_.disk_state = velk::DiskState::Diskless;
  EXPECT_TRUE(matches(exists, pattern));
  // Each kind gets a different event type here (Destroy, Change, Create, after Exists for the
  // device), so a default that quietly filtered on the event would be noticed.
  EXPECT_TRUE(matches(velk::ResourcePluginUpdate{velk::EventType::Destroy, "x", {}, {}, resource()},
                      into_pair(c.resource[0]).second));
  EXPECT_TRUE(
      matches(velk::PeerDevicePluginUpdate{velk::EventType::Change, "x", 1, 2, {}, {}, resource()},
              into_pair(c.peerdevice[0]).second));
  EXPECT_TRUE(
      matches(velk::ConnectionPluginUpdate{velk::EventType::Create, "x", 2, {}, {}, resource()},
              into_pair(c.connection[0]).second));
}

TEST(UMHConfig, BecomesPrimaryRule) {
  auto c =
      one("[[umh]]\n"
          "[[umh.resource]]\n"
          "name = 'promoted'\n"
          "command = 'echo up'\n"
          "event-type = 'Change'\n"
          "old.role = { operator = 'NotEquals', value = 'Primary' }\n"
          "new.role = 'Primary'\n"
          "env = { B = '2', A = '1' }\n");
  ASSERT_EQ(c.resource.size(), 1u);
  // The debug form keeps how a value was written: a bare value prints as Default, a table with an
  // operator as WithOperator. The env prints sorted by key, A before B, although the text gives B
  // first.
  EXPECT_EQ(zundar::debug_string(c.resource[0]),
            "ResourceRule { common: CommonRule { command: \"echo up\", name: \"promoted\", env: "
            "{\"A\": \"1\", \"B\": \"2\"} }, event_type: Some(Default(Change)), resource_name: "
            "None, old: Some(ResourceUpdateStatePattern { role: Some(WithOperator { value: "
            "Primary, operator: NotEquals }), may_promote: None, promotion_score: None }), new: "
            "Some(ResourceUpdateStatePattern { role: Some(Default(Primary)), may_promote: None, "
            "promotion_score: None }) }");

  auto [common, pattern] = into_pair(c.resource[0]);
  EXPECT_EQ(common, c.resource[0].common);
  struct Case {
    velk::EventType::Value event;
    velk::Role::Value from, to;
    bool matches;
  };
  using velk::Role;
  // The rule needs all three at once: event Change, old role other than Primary, new role Primary.
  // Primary to Primary fails on the old role alone, Primary to Secondary fails on both roles, and
  // the Exists row has fitting roles but the wrong event.
  const Case cases[] = {
      {velk::EventType::Change, Role::Secondary, Role::Primary, true},
      // The replay's last step: a change from the default state (Unknown).
      {velk::EventType::Change, Role::Unknown, Role::Primary, true},
      {velk::EventType::Change, Role::Primary, Role::Primary, false},
      {velk::EventType::Change, Role::Primary, Role::Secondary, false},
      {velk::EventType::Exists, Role::Secondary, Role::Primary, false},
  };
  for (const auto& k : cases) {
    // The states start at their defaults and only the roles are set, so the outcome depends on the
    // event and the two roles.
    velk::ResourcePluginUpdate u{k.event, "r0", {}, {}, resource()};
    u.old.role = k.from;
    u.new_.role = k.to;
    EXPECT_EQ(matches(u, pattern), k.matches)
        << velk::Role(k.from).name() << " -> " << velk::Role(k.to).name();
  }
}

TEST(UMHConfig, KeysOfOtherKindsAndMisspeltKeysAreIgnored) {
  // Spelling counts: `event_type` with an underscore is not the key `event-type`, so that rule
  // gets no event filter and no error. A key known to one kind is likewise dropped by another: a
  // device rule takes `volume` but not `peer-node-id`, a connection rule ignores `volume`, and a
  // peerdevice rule takes both.
  auto c =
      one("[[umh]]\n"
          "unknown = 1\n"
          "[[umh.resource]]\ncommand = 'a'\nevent_type = 'Change'\nvolume = 0\nresource = 'r0'\n"
          "peer-node-id = 1\nstuff = { x = 1 }\n"
          "[[umh.device]]\ncommand = 'b'\nvolume = 0\npeer-node-id = 1\n"
          "[[umh.connection]]\ncommand = 'c'\nvolume = 3\n"
          "[[umh.peerdevice]]\ncommand = 'd'\nvolume = 2\npeer-node-id = 1\n");
  // Equality with a bare rule shows that the ignored keys left no trace in any field.
  EXPECT_EQ(c.resource.at(0), only_command<ResourceRule>("a"));
  EXPECT_EQ(zundar::debug_string(c.device.at(0)),
            "DeviceRule { common: CommonRule { command: \"b\", name: \"\", env: {} }, event_type: "
            "None, resource_name: None, volume: Some(Default(0)), old: None, new: None }");
  EXPECT_EQ(c.connection.at(0), only_command<ConnectionRule>("c"));
  EXPECT_EQ(zundar::debug_string(c.peerdevice.at(0).volume), "Some(Default(2))");
  EXPECT_EQ(zundar::debug_string(c.peerdevice.at(0).peer_node_id), "Some(Default(1))");

  // volume = 0 on a device rule matches volume 0 only.
  auto pattern = into_pair(c.device.at(0)).second;
  velk::DevicePluginUpdate u{velk::EventType::Change, "r0", 0, {}, {}, resource()};
  EXPECT_TRUE(matches(u, pattern));
  u.volume = 1;
  EXPECT_FALSE(matches(u, pattern));
}

TEST(UMHConfig, EveryPatternKeyReachesItsPair) {
  // The peerdevice `new` state is given as an array, its patterns taken by position, and elements
  // may mix bare values with operator tables. The last one, NotEquals true, is met by false.
  auto c =
      one("[[umh]]\n"
          "[[umh.peerdevice]]\ncommand = 'x'\nevent-type = 'Change'\nresource-name = 'r0'\n"
          "volume = 1\npeer-node-id = 2\n"
          "old = { replication-state = 'Established' }\n"
          "new = ['SyncSource', 'UpToDate', false, { value = true, operator = 'NotEquals' }]\n"
          "[[umh.connection]]\ncommand = 'y'\nevent-type = 'Destroy'\nresource-name = 'r1'\n"
          "peer-node-id = 3\nold.connection-state = 'Connected'\nnew.conn-name = 'peer'\n");
  auto [pc, pp] = into_pair(c.peerdevice.at(0));
  // This update meets every pattern of the rule, which makes it the baseline for the changes
  // below. Its old state sets just the replication state, the one old key the rule has.
  velk::PeerDevicePluginUpdate u{velk::EventType::Change, "r0", 1, 2, {}, {}, resource()};
  u.old.replication_state = velk::ReplicationState::Established;
  u.new_ = {velk::ReplicationState::SyncSource, velk::DiskState::UpToDate, false, false};
  EXPECT_TRUE(matches(u, pp));
  // Each function spoils one field that the rule filters on. If the matching key were lost on the
  // way from the text to the pair, the changed update would still match and the check would fail.
  for (auto change : std::vector<std::function<void(velk::PeerDevicePluginUpdate&)>>{
           [](auto& v) { v.event_type = velk::EventType::Exists; },
           [](auto& v) { v.resource_name = "r1"; },
           [](auto& v) { v.volume = 0; },
           [](auto& v) { v.peer_node_id = 1; },
           [](auto& v) { v.old.replication_state = velk::ReplicationState::Off; },
           [](auto& v) { v.new_.peer_disk_state = velk::DiskState::Outdated; },
           [](auto& v) { v.new_.resync_suspended = true; },
       }) {
    // A fresh copy for each change keeps them from adding up, so a mismatch can be put down to one
    // field.
    auto w = u;
    change(w);
    EXPECT_FALSE(matches(w, pp)) << zundar::debug_string(w);
  }

  auto [cc, cp] = into_pair(c.connection.at(0));
  EXPECT_EQ(cc.command, "y");
  velk::ConnectionPluginUpdate v{velk::EventType::Destroy, "r1", 3, {}, {}, resource()};
  v.old.connection_state = velk::ConnectionState::Connected;
  v.new_.conn_name = "peer";
  EXPECT_TRUE(matches(v, cp));
  // Connection names are compared with their letter case, so "Peer" does not meet the pattern
  // 'peer'.
  v.new_.conn_name = "Peer";
  EXPECT_FALSE(matches(v, cp));
}

TEST(UMHConfig, PositionalForm) {
  // The outer array is the list of entries and the inner one a single entry, its elements taken in
  // the order resource, device, peerdevice, connection, id. Elements left off at the end keep
  // their defaults, so two lists are enough here.
  auto c = one("umh = [[ [{ command = 'a' }], [{ command = 'b', volume = 1 }] ]]");
  ASSERT_EQ(c.resource.size(), 1u);
  EXPECT_EQ(c.resource[0].common.command, "a");
  ASSERT_EQ(c.device.size(), 1u);
  EXPECT_EQ(c.device[0].common.command, "b");
  EXPECT_TRUE(c.peerdevice.empty());
  EXPECT_TRUE(c.connection.empty());

  // A list that is skipped needs an empty array to hold its place, since position alone decides
  // the kind. The fifth element is the id.
  auto full = one("umh = [[ [], [], [{ command = 'p' }], [{ command = 'c' }], 'x' ]]");
  EXPECT_EQ(full.peerdevice.at(0).common.command, "p");
  EXPECT_EQ(full.connection.at(0).common.command, "c");
  EXPECT_EQ(full.id, "x");
  EXPECT_EQ(one("umh = [[]]"), UMHConfig{});
}

TEST(UMHConfig, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the offending value: in the 'change' case the opening quote
  // is character 37. A missing command points at the rule itself, either its opening brace or its
  // table header. Note the two array rules: an entry may be shorter than its five elements but not
  // longer, while a state pattern must have exactly its full length.
  const Case cases[] = {
      // Without `command`, whatever else is right.
      {"[[umh]]\n[[umh.resource]]\nname = 'n'\nevent-type = 'Change'\n",
       "TOML parse error at line 2, column 1: missing field `command`"},
      {"[[umh]]\n[[umh.device]]\n",
       "TOML parse error at line 2, column 1: missing field `command`"},
      {"umh = [{ peerdevice = [{ volume = 1 }] }]",
       "TOML parse error at line 1, column 24: missing field `command`"},
      {"umh = [{ connection = [{}] }]",
       "TOML parse error at line 1, column 24: missing field `command`"},
      // A bad pattern is reported before a missing command.
      {"umh = [{ resource = [{ event-type = 'change' }] }]",
       "TOML parse error at line 1, column 37: " + kUntagged},
      {"umh = [{ device = [{ command = 'x', new = { disk-state = 'uptodate' } }] }]",
       "TOML parse error at line 1, column 58: " + kUntagged},
      {"umh = [{ resource = [{ command = 'x', old = 'Primary' }] }]",
       "TOML parse error at line 1, column 45: invalid type: string \"Primary\", expected struct "
       "ResourceUpdateStatePattern"},
      {"umh = [{ resource = [{ command = 'x', old = ['Primary', true] }] }]",
       "TOML parse error at line 1, column 45: invalid length 2, expected struct "
       "ResourceUpdateStatePattern with 3 elements"},
      {"umh = [{ connection = [{ command = 'x', peer-node-id = '1' }] }]",
       "TOML parse error at line 1, column 56: " + kUntagged},
      // Rules are tables; common keys have their own kinds.
      {"umh = [{ resource = [['x']] }]",
       "TOML parse error at line 1, column 22: invalid type: sequence, expected struct "
       "ResourceRule"},
      {"umh = [{ device = ['x'] }]",
       "TOML parse error at line 1, column 20: invalid type: string \"x\", expected struct "
       "DeviceRule"},
      {"umh = [{ peerdevice = [1] }]",
       "TOML parse error at line 1, column 24: invalid type: integer `1`, expected struct "
       "PeerDeviceRule"},
      {"umh = [{ connection = [true] }]",
       "TOML parse error at line 1, column 24: invalid type: boolean `true`, expected struct "
       "ConnectionRule"},
      {"umh = [{ resource = [{ command = 1 }] }]",
       "TOML parse error at line 1, column 34: invalid type: integer `1`, expected a string"},
      {"umh = [{ resource = [{ command = 'x', name = false }] }]",
       "TOML parse error at line 1, column 46: invalid type: boolean `false`, expected a string"},
      {"umh = [{ resource = [{ command = 'x', env = 'A=1' }] }]",
       "TOML parse error at line 1, column 45: invalid type: string \"A=1\", expected a map"},
      {"umh = [{ resource = [{ command = 'x', env = { A = 1 } }] }]",
       "TOML parse error at line 1, column 51: invalid type: integer `1`, expected a string"},
      {"umh = [{ resource = { command = 'x' } }]",
       "TOML parse error at line 1, column 21: invalid type: map, expected a sequence"},
      {"[[umh]]\nid = 3\n",
       "TOML parse error at line 2, column 6: invalid type: integer `3`, "
       "expected a string"},
      {"umh = ['x']",
       "TOML parse error at line 1, column 8: invalid type: string \"x\", expected struct "
       "UMHConfig"},
      {"umh = [[ [], [], [], [], 'x', 'y' ]]",
       "TOML parse error at line 1, column 8: invalid length 6, expected 5 elements in sequence"},
  };
  // The whole message is compared, so a change in position or wording breaks a case just as a
  // missing error does.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(UMHConfig, EqualityAndHash) {
  const std::string rules = "[[umh.resource]]\ncommand = 'a'\n[[umh.resource]]\ncommand = 'b'\n";
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Order inside a table does not count, neither for env nor for the keys of a rule, but the order
  // of rules does. Equality follows the parsed form, not the effect: a bare 'Primary' differs from
  // a table holding just that value, and an empty `old` differs from none.
  const Case cases[] = {
      {"[[umh]]\n[[umh.device]]\ncommand = 'x'\nenv = { A = '1', B = '2' }\n",
       "[[umh]]\n[[umh.device]]\nenv = { B = '2', A = '1' }\ncommand = 'x'\n", true},
      {"[[umh]]\n" + rules,
       "[[umh]]\n[[umh.resource]]\ncommand = 'b'\n[[umh.resource]]\ncommand = 'a'\n", false},
      {"[[umh]]\n" + rules, "[[umh]]\n" + rules, true},
      {"[[umh]]\n" + rules, "[[umh]]\nid = 'x'\n" + rules, false},
      {"[[umh]]\n[[umh.resource]]\ncommand = 'a'\nnew.role = 'Primary'\n",
       "[[umh]]\n[[umh.resource]]\ncommand = 'a'\nnew.role = { value = 'Primary' }\n", false},
      {"[[umh]]\n[[umh.resource]]\ncommand = 'a'\nname = 'n'\n",
       "[[umh]]\n[[umh.resource]]\ncommand = 'a'\n", false},
      {"[[umh]]\n[[umh.resource]]\ncommand = 'a'\nenv = { A = '1' }\n",
       "[[umh]]\n[[umh.resource]]\ncommand = 'a'\nenv = { A = '2' }\n", false},
      // The same rule under another kind is another configuration.
      {"[[umh]]\n[[umh.device]]\ncommand = 'a'\n", "[[umh]]\n[[umh.peerdevice]]\ncommand = 'a'\n",
       false},
      // An empty `old` and none at all read differently.
      {"[[umh]]\n[[umh.device]]\ncommand = 'a'\nold = {}\n",
       "[[umh]]\n[[umh.device]]\ncommand = 'a'\n", false},
  };
  for (const auto& c : cases) {
    // Both sides are parsed separately even when the texts are the same, so equality has to come
    // from the contents.
    auto a = one(c.a), b = one(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << "\n--\n" << c.b;
    if (c.equal) {
      // Equal configurations must hash alike, or a lookup in a hashed container would miss an
      // entry that is there.
      EXPECT_EQ(std::hash<UMHConfig>{}(a), std::hash<UMHConfig>{}(b)) << c.a;
    } else {
      // A hash may in general collide, so this is stricter than the standard asks. It shows that
      // the hash takes in what these pairs differ by, including which list a rule stands in: the
      // device and peerdevice pair holds the same command.
      EXPECT_NE(std::hash<UMHConfig>{}(a), std::hash<UMHConfig>{}(b)) << c.a;
    }
  }
  // Copies are deep and equal.
  auto a = one("[[umh]]\n" + rules);
  UMHConfig copy = a;
  // The index operator inserts the new variable into the copy's env. The original's env must stay
  // empty, which shows that the two share no map.
  copy.resource[0].common.env["X"] = "1";
  EXPECT_NE(copy, a);
  EXPECT_TRUE(a.resource[0].common.env.empty());
}

TEST(UMHConfig, EntriesKeepTheirOrderInTheSectionList) {
  // The middle entry has no keys, yet keeps its place between the others instead of being dropped
  // or merged. Its id is absent, not an empty string.
  auto all = umh("[[umh]]\nid = 'first'\n[[umh]]\n[[umh]]\nid = 'third'\n");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "first");
  EXPECT_FALSE(all[1].id);
  EXPECT_EQ(all[2].id, "third");
}
