// State pattern records and update patterns: reading both forms with their
// length and type messages, every state field of the four update kinds
// matched through `old` and `new`, and the identifying fields of updates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/velk_pattern.hpp"
#include "toml/reader.hpp"

using zundar::Error;
using namespace zundar::velk;

namespace {

// Reported when a field's value fits neither the bare form nor the table with `value` and
// `operator`. It names neither the field nor the value.
const std::string kUntagged = "data did not match any variant of untagged enum BasicPattern";

// Wraps the value as the key `v` of a small TOML document, so the readers get a node as a
// configuration file would give them. The document is gone once this returns, so the result must
// hold its own data.
template <class F>
auto parse(F reader, const std::string& value) {
  auto doc = zundar::config::parse_toml("v = " + value);
  return reader(*doc.find("v"));
}

// Reads `value` with `reader`: its debug form, or "error: " and the innermost
// message.
template <class F>
std::string read(F reader, const std::string& value) {
  try {
    return zundar::debug_string(parse(reader, value));
  } catch (const Error& e) {
    return "error: " + e.chain().back();
  }
}

// Updates of each kind for resource "r0", volume 0, peer 1, with default
// old and new states.
ResourcePluginUpdate resource_update() {
  return {EventType::Change, "r0", {}, {}, Resource::with_name("r0")};
}
DevicePluginUpdate device_update() {
  return {EventType::Change, "r0", 0, {}, {}, Resource::with_name("r0")};
}
// The volume comes before the peer id. Both are integers, so swapping them would still compile and
// quietly change what the tests check.
PeerDevicePluginUpdate peerdevice_update() {
  return {EventType::Change, "r0", 0, 1, {}, {}, Resource::with_name("r0")};
}
// A connection has no volume; the 1 here is the peer id.
ConnectionPluginUpdate connection_update() {
  return {EventType::Change, "r0", 1, {}, {}, Resource::with_name("r0")};
}

// One state field: its key with a written value other than the default, and
// how to give a state that value.
template <class State>
struct Field {
  std::string key_value;  // "disk-state = 'UpToDate'"
  // Must change this one field only, so that a match can be put down to the key under test.
  std::function<void(State&)> set;
};

// For every field: the pattern `{ key = value }` rejects the default state
// and accepts the state with the value, and so does the same pattern as
// `new` of an update whose new state has it, while as `old` it does not.
template <class UpdatePattern, class Update, class State, class Reader>
void check_fields(Reader reader, Update (*make)(), const std::vector<Field<State>>& fields) {
  // Take `role = 'Primary'`. The default role Unknown is refused and Primary accepted. In an
  // update from Unknown to Primary the pattern holds as `new` and fails as `old`; after the swap
  // it is the other way round. A row whose value equals the default fails at the first check.
  for (const auto& f : fields) {
    // Adds the key to each failure message, since the checks below are the same for every row.
    SCOPED_TRACE(f.key_value);
    auto p = parse(reader, "{ " + f.key_value + " }");
    State set{};
    f.set(set);
    EXPECT_FALSE(matches(State{}, std::optional(p)));
    EXPECT_TRUE(matches(set, std::optional(p)));

    Update u = make();
    u.new_ = set;
    // Each pattern fills one side only. The side left absent accepts anything, so it cannot be the
    // cause of a mismatch.
    UpdatePattern as_new{}, as_old{};
    as_new.new_ = p;
    as_old.old = p;
    EXPECT_TRUE(matches(u, std::optional(as_new)));
    EXPECT_FALSE(matches(u, std::optional(as_old)));
    // Exchanges the two states and leaves the patterns alone, which shows that `old` and `new` are
    // read from their own sides and not both from one.
    std::swap(u.old, u.new_);
    EXPECT_FALSE(matches(u, std::optional(as_new)));
    EXPECT_TRUE(matches(u, std::optional(as_old)));
  }
}

}  // namespace

TEST(StatePattern, EveryFieldOfEveryKindThroughOldAndNew) {
  // Only the pattern type is written out; the update, state and reader types follow from the
  // arguments. The rows are kept by hand, so a field added to a state is covered only once it has
  // a row here.
  check_fields<ResourcePluginUpdatePattern>(
      read_resource_update_state_pattern, resource_update,
      std::vector<Field<ResourceUpdateState>>{
          {"role = 'Primary'", [](auto& s) { s.role = Role::Primary; }},
          {"may-promote = true", [](auto& s) { s.may_promote = true; }},
          {"promotion-score = -10", [](auto& s) { s.promotion_score = -10; }},
      });
  check_fields<DevicePluginUpdatePattern>(
      read_device_update_state_pattern, device_update,
      std::vector<Field<DeviceUpdateState>>{
          {"disk-state = 'UpToDate'", [](auto& s) { s.disk_state = DiskState::UpToDate; }},
          {"client = true", [](auto& s) { s.client = true; }},
          {"quorum = true", [](auto& s) { s.quorum = true; }},
          {"size = 1048576", [](auto& s) { s.size = 1048576; }},
          {"open = true", [](auto& s) { s.open = true; }},
      });
  check_fields<ConnectionPluginUpdatePattern>(
      read_connection_update_state_pattern, connection_update,
      std::vector<Field<ConnectionUpdateState>>{
          {"conn-name = 'peer'", [](auto& s) { s.conn_name = "peer"; }},
          {"connection-state = 'Connected'",
           [](auto& s) { s.connection_state = ConnectionState::Connected; }},
          {"peer-role = 'Secondary'", [](auto& s) { s.peer_role = Role::Secondary; }},
          {"congested = true", [](auto& s) { s.congested = true; }},
      });
  check_fields<PeerDevicePluginUpdatePattern>(
      read_peerdevice_update_state_pattern, peerdevice_update,
      std::vector<Field<PeerDeviceUpdateState>>{
          {"replication-state = 'SyncSource'",
           [](auto& s) { s.replication_state = ReplicationState::SyncSource; }},
          {"peer-disk-state = 'Outdated'",
           [](auto& s) { s.peer_disk_state = DiskState::Outdated; }},
          {"peer-client = true", [](auto& s) { s.peer_client = true; }},
          {"resync-suspended = true", [](auto& s) { s.resync_suspended = true; }},
      });
}

TEST(StatePattern, AllFieldsMustMatch) {
  // The two conditions are joined by "and". UpToDate with size 0 fails on the size, size 8
  // satisfies both, and Outdated with size 8 fails on the disk state.
  auto p = std::optional(parse(read_device_update_state_pattern,
                               "{ disk-state = 'UpToDate', size = { value = 0, operator = "
                               "'NotEquals' } }"));
  DeviceUpdateState s;
  s.disk_state = DiskState::UpToDate;
  EXPECT_FALSE(matches(s, p));
  s.size = 8;
  EXPECT_TRUE(matches(s, p));
  s.disk_state = DiskState::Outdated;
  EXPECT_FALSE(matches(s, p));
}

TEST(StatePattern, ReadingBothFormsAndTheirMessages) {
  struct Case {
    // A plain function pointer, so the lambdas below must stay without captures to convert to it.
    std::string (*read)(const std::string&);
    std::string value;
    std::string expected;
  };
  // One wrapper for each reader, because the readers return different types and only their text
  // fits a common table.
  auto res = [](const std::string& v) { return read(read_resource_update_state_pattern, v); };
  auto dev = [](const std::string& v) { return read(read_device_update_state_pattern, v); };
  auto con = [](const std::string& v) { return read(read_connection_update_state_pattern, v); };
  auto pd = [](const std::string& v) { return read(read_peerdevice_update_state_pattern, v); };
  // The positional form needs exactly as many elements as the record has fields, and the two ways
  // to miss that read differently. For a device with five fields, four elements give "expected
  // struct ... with 5 elements" and six give "expected 5 elements in sequence". The table form has
  // no such limit: an empty table is a pattern with every field absent.
  const Case cases[] = {
      {res, "{}",
       "ResourceUpdateStatePattern { role: None, may_promote: None, promotion_score: None }"},
      // Keys of other records and misspelt keys are ignored without a word.
      {res, "{ may_promote = true, peer-node-id = 1, volume = 0 }",
       "ResourceUpdateStatePattern { role: None, may_promote: None, promotion_score: None }"},
      {res, "{ promotion-score = 5 }",
       "ResourceUpdateStatePattern { role: None, may_promote: None, promotion_score: "
       "Some(Default(5)) }"},
      // The positional form sets every field, each in either pattern form.
      {res, "['Primary', { value = true, operator = 'NotEquals' }, 3]",
       "ResourceUpdateStatePattern { role: Some(Default(Primary)), may_promote: "
       "Some(WithOperator { value: true, operator: NotEquals }), promotion_score: "
       "Some(Default(3)) }"},
      {pd, "['Off', 'DUnknown', false, false]",
       "PeerDeviceUpdateStatePattern { replication_state: Some(Default(Off)), peer_disk_state: "
       "Some(Default(DUnknown)), peer_client: Some(Default(false)), resync_suspended: "
       "Some(Default(false)) }"},
      {res, "['Primary', true]",
       "error: invalid length 2, expected struct ResourceUpdateStatePattern with 3 elements"},
      {res, "[]",
       "error: invalid length 0, expected struct ResourceUpdateStatePattern with 3 elements"},
      {dev, "['UpToDate', false, false, 0]",
       "error: invalid length 4, expected struct DeviceUpdateStatePattern with 5 elements"},
      {con, "['a']",
       "error: invalid length 1, expected struct ConnectionUpdateStatePattern with 4 elements"},
      {pd, "['Off', 'DUnknown', false]",
       "error: invalid length 3, expected struct PeerDeviceUpdateStatePattern with 4 elements"},
      {res, "['Primary', true, 1, 2]", "error: invalid length 4, expected 3 elements in sequence"},
      {dev, "['UpToDate', false, false, 0, true, 1]",
       "error: invalid length 6, expected 5 elements in sequence"},
      {con, "['a', 'Connected', 'Primary', false, 0]",
       "error: invalid length 5, expected 4 elements in sequence"},
      {res, "'Primary'",
       "error: invalid type: string \"Primary\", expected struct ResourceUpdateStatePattern"},
      {dev, "true",
       "error: invalid type: boolean `true`, expected struct DeviceUpdateStatePattern"},
      {con, "1", "error: invalid type: integer `1`, expected struct ConnectionUpdateStatePattern"},
      {pd, "1.5",
       "error: invalid type: floating point `1.5`, expected struct PeerDeviceUpdateStatePattern"},
      // A bad field gives the pattern message, in either form.
      {dev, "{ disk-state = 'uptodate' }", "error: " + kUntagged},
      {dev, "{ size = -1 }", "error: " + kUntagged},
      {res, "['Primary', 'true', 1]", "error: " + kUntagged},
      {con, "{ peer-role = ['Primary'] }", "error: " + kUntagged},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.expected) << c.value;
}

TEST(StatePattern, EqualityAndHashCoverEveryField) {
  // The first two differ only in the order of their keys and must be equal. The third is read on
  // its own further down; its positional form sets all four fields, so it is a different pattern.
  const std::string same[] = {
      "{ conn-name = 'a', congested = true }",
      "{ congested = true, conn-name = 'a' }",
      "['a', { value = 'StandAlone' }, 'Unknown', false]",
  };
  auto a = parse(read_connection_update_state_pattern, same[0]);
  auto b = parse(read_connection_update_state_pattern, same[1]);
  EXPECT_EQ(a, b);
  EXPECT_EQ(zundar::hash_of(a), zundar::hash_of(b));
  // Equality goes by how a pattern is built, not by what it accepts: 'a' and { value = 'a' } match
  // the same names, yet they are stored as two forms and compare unequal.
  for (const auto* other :
       {"{ conn-name = 'a' }", "{ conn-name = { value = 'a' }, congested = true }",
        "{ conn-name = 'a', congested = false }"}) {
    auto c = parse(read_connection_update_state_pattern, other);
    EXPECT_NE(a, c) << other;
    // Unequal patterns may share a hash in principle, so this holds for these inputs and is no
    // general promise. It shows that a missing field, another form and another flag each reach the
    // hash.
    EXPECT_NE(zundar::hash_of(a), zundar::hash_of(c)) << other;
  }
  // The table gives no operator for the connection state, and the debug text shows that Equals is
  // filled in.
  auto full = parse(read_connection_update_state_pattern, same[2]);
  EXPECT_EQ(zundar::debug_string(full),
            "ConnectionUpdateStatePattern { conn_name: Some(Default(\"a\")), connection_state: "
            "Some(WithOperator { value: StandAlone, operator: Equals }), peer_role: "
            "Some(Default(Unknown)), congested: Some(Default(false)) }");
}

TEST(UpdatePattern, IdentifyingFieldsAndAbsentPatterns) {
  // The helpers take TOML text, so strings need their inner quotes: 'r0' is a string there, and a
  // bare 0 is a number.
  auto ev = [](const char* v) {
    return Pattern<EventType>(parse(zundar::matchable::read_basic_pattern<EventType>, v));
  };
  auto name = [](const char* v) {
    return Pattern<std::string>(parse(zundar::matchable::read_basic_pattern<std::string>, v));
  };
  auto num = [](const char* v) {
    return Pattern<std::int32_t>(parse(zundar::matchable::read_basic_pattern<std::int32_t>, v));
  };

  // An absent pattern and a pattern with every field absent match anything.
  EXPECT_TRUE(matches(resource_update(), std::optional<ResourcePluginUpdatePattern>()));
  EXPECT_TRUE(matches(device_update(), std::optional(DevicePluginUpdatePattern{})));
  EXPECT_TRUE(matches(peerdevice_update(), std::optional(PeerDevicePluginUpdatePattern{})));
  EXPECT_TRUE(matches(connection_update(), std::optional(ConnectionPluginUpdatePattern{})));

  // Device update r0/0, Change; peer-device update r0/0/peer 1.
  struct Case {
    DevicePluginUpdatePattern device;
    bool matches;
  };
  // The braces hold event type, resource name, volume and then the two state patterns, left absent
  // here. The last row has the right event and name but the wrong volume, and one wrong field is
  // enough to refuse. Resource names compare with case, so R0 is not r0.
  const Case device_cases[] = {
      {{ev("'Change'"), {}, {}, {}, {}}, true},
      {{ev("'Exists'"), {}, {}, {}, {}}, false},
      {{ev("{ value = 'Exists', operator = 'NotEquals' }"), {}, {}, {}, {}}, true},
      {{{}, name("'r0'"), {}, {}, {}}, true},
      {{{}, name("'R0'"), {}, {}, {}}, false},
      {{{}, {}, num("0"), {}, {}}, true},
      {{{}, {}, num("1"), {}, {}}, false},
      {{ev("'Change'"), name("'r0'"), num("1"), {}, {}}, false},
  };
  for (const auto& c : device_cases) {
    EXPECT_EQ(matches(device_update(), std::optional(c.device)), c.matches)
        << zundar::debug_string(c.device.event_type) << zundar::debug_string(c.device.volume);
  }

  // volume 0 on a peer-device pattern: only volume 0, for every peer.
  PeerDevicePluginUpdatePattern vol0{};
  // The peer id stays absent, so the loop's three peers are all accepted while volume 1 is refused
  // for each of them.
  vol0.volume = num("0");
  for (std::int32_t peer : {0, 1, 2}) {
    auto u = peerdevice_update();
    u.peer_node_id = peer;
    EXPECT_TRUE(matches(u, std::optional(vol0)));
    u.volume = 1;
    EXPECT_FALSE(matches(u, std::optional(vol0)));
  }
  PeerDevicePluginUpdatePattern peer2{};
  peer2.peer_node_id = num("2");
  // The update comes from peer 1, and the volume and event type are left open, so only the peer id
  // can refuse it.
  EXPECT_FALSE(matches(peerdevice_update(), std::optional(peer2)));
  ConnectionPluginUpdatePattern conn{};
  conn.peer_node_id = num("1");
  conn.resource_name = name("'r0'");
  EXPECT_TRUE(matches(connection_update(), std::optional(conn)));
  // The resource name still matches, so the refusal comes from the operator alone: the peer is 1,
  // and the pattern asks for any other.
  conn.peer_node_id = num("{ value = 1, operator = 'NotEquals' }");
  EXPECT_FALSE(matches(connection_update(), std::optional(conn)));

  // Nothing tests the resource snapshot: a pattern on the state ignores it.
  ResourcePluginUpdatePattern primary{};
  primary.new_ = parse(read_resource_update_state_pattern, "{ role = 'Primary' }");
  auto u = resource_update();
  // First only the snapshot is Primary and the pattern must refuse; then only the new state is
  // Primary and it must accept. Having the two disagree both times shows which one is read.
  u.resource.role = Role::Primary;
  EXPECT_FALSE(matches(u, std::optional(primary)));
  u.new_.role = Role::Primary;
  u.resource.role = Role::Secondary;
  EXPECT_TRUE(matches(u, std::optional(primary)));
}

TEST(UpdatePattern, ObjectNewToTheModelHasTheDefaultOldState) {
  // A device's first update: old is DUnknown, no flags, size 0.
  DevicePluginUpdatePattern p{};
  p.event_type = parse(zundar::matchable::read_basic_pattern<EventType>, "'Create'");
  // The positional form sets all five fields, so false and 0 are real conditions here. In the
  // table form a field left out would accept any value and would not prove that the old state is
  // the default.
  p.old = parse(read_device_update_state_pattern, "['DUnknown', false, false, 0, false]");
  p.new_ = parse(read_device_update_state_pattern, "{ disk-state = 'UpToDate' }");
  auto u = device_update();
  u.event_type = EventType::Create;
  u.new_.disk_state = DiskState::UpToDate;
  EXPECT_TRUE(matches(u, std::optional(p)));
  // Changes the old state alone, so the refusal must come from the size of 0 in the old pattern;
  // the event type and the new state still match.
  u.old.size = 1;
  EXPECT_FALSE(matches(u, std::optional(p)));
}
