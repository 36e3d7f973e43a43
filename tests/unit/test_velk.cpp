// The state model: enumerations and their texts, the backing device, the
// records' debug form, and the lookups, merges and deletes of a resource.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/velk.hpp"
#include "velk_print.hpp"

using namespace zundar::velk;
using zundar::Error;
using zundar::ErrorKind;

namespace {

// Names of an enumeration's iterator, through its display form.
template <class E>
std::vector<std::string> displayed(
    const std::array<E, std::tuple_size_v<decltype(E::iterator())>>& values) {
  // The parameter's array length is taken from the return type of iterator(), so one helper serves
  // enumerations of different sizes, such as 3 roles and 10 disk states.
  std::vector<std::string> out;
  for (E v : values) out.push_back(fmt::format("{}", v));
  return out;
}

// Returns the message of a failed parse and checks the error kind on the way. A text that does
// parse gives "<parsed>", which equals none of the expected messages, so a wrongly accepted text
// fails in the caller's comparison.
template <class E>
std::string parse_error(std::string_view text) {
  try {
    E::parse(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    return e.message();
  }
  return "<parsed>";
}

}  // namespace

// Whole vectors are compared, so a value that is added, dropped or moved fails here, not only a
// renamed one.
TEST(VelkEnums, IteratorsYieldEveryValueInOrderAndDisplayTheirNames) {
  EXPECT_EQ(displayed<Role>(Role::iterator()),
            (std::vector<std::string>{"Unknown", "Primary", "Secondary"}));
  EXPECT_EQ(
      displayed<DiskState>(DiskState::iterator()),
      (std::vector<std::string>{"Diskless", "Attaching", "Detaching", "Failed", "Negotiating",
                                "Inconsistent", "Outdated", "DUnknown", "Consistent", "UpToDate"}));
  EXPECT_EQ(displayed<ConnectionState>(ConnectionState::iterator()),
            (std::vector<std::string>{"StandAlone", "Disconnecting", "Unconnected", "Timeout",
                                      "BrokenPipe", "NetworkFailure", "ProtocolError", "TearDown",
                                      "Connecting", "Connected"}));
  EXPECT_EQ(
      displayed<ReplicationState>(ReplicationState::iterator()),
      (std::vector<std::string>{"Off", "Established", "StartingSyncS", "StartingSyncT", "WFBitMapS",
                                "WFBitMapT", "WFSyncUUID", "SyncSource", "SyncTarget", "VerifyS",
                                "VerifyT", "PausedSyncS", "PausedSyncT", "Ahead", "Behind"}));
  // The iterator order is the numeric code.
  for (size_t i = 0; i < DiskState::iterator().size(); ++i) {
    EXPECT_EQ(DiskState::iterator()[i].code(), i);
  }
  // The loop ties position to code; this line ties a position to a named constant, so DUnknown
  // must keep code 7.
  EXPECT_EQ(DiskState::iterator()[7], DiskState::DUnknown);
}

TEST(VelkEnums, DefaultsAndSize) {
  // The disk state is the odd one out: its default is DUnknown, with code 7, and not the first
  // value, Diskless. A record that relied on zeroed memory for its default would start out as
  // Diskless.
  EXPECT_EQ(Role{}, Role::Unknown);
  EXPECT_EQ(DiskState{}, DiskState::DUnknown);
  EXPECT_EQ(ConnectionState{}, ConnectionState::StandAlone);
  EXPECT_EQ(ReplicationState{}, ReplicationState::Off);
  // Checked while compiling, so an enumeration that grows beyond one byte stops the build instead
  // of failing a run.
  static_assert(sizeof(Role) == 1 && sizeof(DiskState) == 1 && sizeof(ConnectionState) == 1 &&
                sizeof(ReplicationState) == 1 && sizeof(EventType) == 1);
}

// EventType is left to a test of its own, because the word it parses and the name it shows differ
// in case.
TEST(VelkEnums, EveryValueParsesFromItsOwnName) {
  for (Role v : Role::iterator()) EXPECT_EQ(Role::parse(v.name()), v);
  for (DiskState v : DiskState::iterator()) EXPECT_EQ(DiskState::parse(v.name()), v);
  for (ConnectionState v : ConnectionState::iterator()) {
    EXPECT_EQ(ConnectionState::parse(v.name()), v);
  }
  for (ReplicationState v : ReplicationState::iterator()) {
    EXPECT_EQ(ReplicationState::parse(v.name()), v);
  }
}

// Parsing neither trims nor folds case: a trailing blank, a leading blank, a newline and an empty
// text are all refused. The message carries the enumeration and not the rejected text, so it is
// the same for each bad disk state.
TEST(VelkEnums, ParseIsExactAndNamesTheEnumeration) {
  EXPECT_EQ(parse_error<DiskState>("uptodate"), "unknown disk state");
  EXPECT_EQ(parse_error<DiskState>("UpToDate "), "unknown disk state");
  EXPECT_EQ(parse_error<DiskState>(""), "unknown disk state");
  EXPECT_EQ(parse_error<Role>("secondary"), "unknown role state");
  EXPECT_EQ(parse_error<Role>(" Primary"), "unknown role state");
  EXPECT_EQ(parse_error<ConnectionState>("Standalone"), "unknown connection state");
  EXPECT_EQ(parse_error<ReplicationState>("WFSyncUuid"), "unknown replication state");
  EXPECT_EQ(parse_error<EventType>("Exists"), "unknown event");
  EXPECT_EQ(parse_error<EventType>("exists\n"), "unknown event");
}

// The two directions are not inverse here: "destroy" is what parses, "Destroy" is what is shown.
// Feeding the shown name back to parse fails, as "Exists" does in the test above.
TEST(VelkEnums, EventTypeParsesLowerCaseWordsAndShowsCapitalisedNames) {
  const std::pair<std::string_view, EventType> cases[] = {{"exists", EventType::Exists},
                                                          {"create", EventType::Create},
                                                          {"destroy", EventType::Destroy},
                                                          {"change", EventType::Change}};
  for (const auto& [word, et] : cases) {
    EXPECT_EQ(EventType::parse(word), et);
  }
  EXPECT_EQ(fmt::format("{}", EventType(EventType::Destroy)), "Destroy");
  EXPECT_EQ(zundar::debug_string(EventType(EventType::Change)), "Change");
}

TEST(VelkEnums, HashIsTheNumericCodeAsSignedWord) {
  // UpToDate is the tenth disk state, so its code is 9. The expected side goes through the
  // standard hash of a signed word, so the test does not depend on how the library hashes
  // integers.
  EXPECT_EQ(std::hash<DiskState>{}(DiskState::UpToDate), std::hash<std::ptrdiff_t>{}(9));
  EXPECT_EQ(std::hash<Role>{}(Role::Secondary), std::hash<std::ptrdiff_t>{}(2));
  EXPECT_EQ(std::hash<EventType>{}(EventType::Change), std::hash<std::ptrdiff_t>{}(3));
}

// Absence is held by the optional and not by an empty text. Only the exact word "none" gives no
// path; "" gives a path that is present but empty, and "None" is an ordinary path because case
// counts.
TEST(VelkBackingDevice, NoneIsAbsentEverythingElseIsAPath) {
  const BackingDevice none = BackingDevice::parse("none");
  EXPECT_FALSE(none.path.has_value());
  EXPECT_EQ(none, BackingDevice{});
  EXPECT_EQ(fmt::format("{}", none), "none");
  EXPECT_EQ(zundar::debug_string(none), "BackingDevice(None)");

  const BackingDevice empty = BackingDevice::parse("");
  ASSERT_TRUE(empty.path.has_value());
  EXPECT_EQ(fmt::format("{}", empty), "");

  const BackingDevice upper = BackingDevice::parse("None");
  EXPECT_EQ(upper.path, "None");
  // The debug form escapes backslashes. The parsed text begins with two and has one more before
  // the drive name; the raw string shows them as four and two.
  EXPECT_EQ(zundar::debug_string(BackingDevice::parse("\\\\.\\PhysicalDrive1")),
            R"(BackingDevice(Some("\\\\.\\PhysicalDrive1")))");
}

TEST(VelkRecords, DebugFormListsEveryFieldInDeclarationOrder) {
  EXPECT_EQ(zundar::debug_string(PeerDevice{}),
            "PeerDevice { name: \"\", volume: 0, peer_node_id: 0, replication_state: Off, "
            "conn_name: \"\", peer_disk_state: DUnknown, peer_client: false, "
            "resync_suspended: false, received: 0, sent: 0, out_of_sync: 0, pending: 0, "
            "unacked: 0, has_sync_details: false, has_online_verify_details: false }");
  EXPECT_EQ(zundar::debug_string(Device{}),
            "Device { name: \"\", volume: 0, minor: 0, disk_state: DUnknown, backing_dev: "
            "BackingDevice(None), client: false, quorum: false, size: 0, read: 0, written: 0, "
            "al_writes: 0, bm_writes: 0, upper_pending: 0, lower_pending: 0, "
            "al_suspended: false, blocked: \"\", open: false }");
  // A resource holding a connection that holds a path shows the nesting: filled lists print their
  // records in full, while the empty devices and peerdevices lists print as [].
  Resource r = Resource::with_name("r0");
  Connection c;
  c.peer_node_id = 1;
  // emplace_back returns the new element, so the path keeps its defaults except for the local
  // address.
  c.paths.emplace_back().local = "a";
  r.connections.push_back(c);
  EXPECT_EQ(zundar::debug_string(r),
            "Resource { name: \"r0\", role: Unknown, suspended: false, write_ordering: \"\", "
            "force_io_failures: false, may_promote: false, promotion_score: 0, devices: [], "
            "connections: [Connection { name: \"\", peer_node_id: 1, conn_name: \"\", "
            "connection: StandAlone, peer_role: Unknown, congested: false, ap_in_flight: 0, "
            "rs_in_flight: 0, peerdevices: [], paths: [Path { name: \"\", peer_node_id: 0, "
            "conn_name: \"\", local: \"a\", peer: \"\", established: false }] }] }");
}

// ---------------------------------------------------------------------------
// Resource operations

namespace {

// The volume is the key under which a resource stores the record. The minor is plain content,
// which lets the tests tell an old record from its replacement.
Device device(std::int32_t volume, std::int32_t minor) {
  Device d;
  d.name = "r0";
  d.volume = volume;
  d.minor = minor;
  return d;
}

// The peer picks the connection and the volume picks the record within it. Without a third
// argument the replication state is the default, Off.
PeerDevice peerdevice(std::int32_t peer, std::int32_t volume, ReplicationState rs = {}) {
  PeerDevice p;
  p.name = "r0";
  p.peer_node_id = peer;
  p.volume = volume;
  p.replication_state = rs;
  return p;
}

// The peer picks the connection; the two addresses together pick the path inside it. `established`
// is content and plays no part in finding a record.
Path path(std::int32_t peer, std::string local, std::string remote, bool established) {
  Path p;
  p.name = "r0";
  p.peer_node_id = peer;
  p.local = std::move(local);
  p.peer = std::move(remote);
  p.established = established;
  return p;
}

// The Connected state differs from the default StandAlone, so a record made here cannot be
// mistaken for a placeholder that the resource added by itself.
Connection connection(std::int32_t peer, std::string conn_name) {
  Connection c;
  c.name = "r0";
  c.peer_node_id = peer;
  c.conn_name = std::move(conn_name);
  c.connection = ConnectionState::Connected;
  return c;
}

}  // namespace

TEST(VelkResource, WithNameHasDefaultsOtherwise) {
  Resource r = Resource::with_name("r7");
  // Comparing against a default record with only the name set also catches with_name touching some
  // other field.
  Resource expected;
  expected.name = "r7";
  EXPECT_EQ(r, expected);
}

TEST(VelkResource, DeviceUpdateReplacesInPlaceOrAppends) {
  // The four updates give three records, as volume/minor: 0/5, 1/2, -1/9. The third update finds
  // volume 0 and overwrites it where it stands. Volume -1 is a key like the others and does not
  // mean "no volume".
  Resource r = Resource::with_name("r0");
  r.update_device(device(0, 1));
  r.update_device(device(1, 2));
  r.update_device(device(0, 5));  // replaces volume 0, keeps its place
  r.update_device(device(-1, 9));
  ASSERT_EQ(r.devices.size(), 3u);
  EXPECT_EQ(r.devices[0].volume, 0);
  EXPECT_EQ(r.devices[0].minor, 5);
  EXPECT_EQ(r.devices[1].volume, 1);
  EXPECT_EQ(r.devices[2].volume, -1);
  ASSERT_NE(r.get_device(1), nullptr);
  EXPECT_EQ(r.get_device(1)->minor, 2);
  EXPECT_EQ(r.get_device(2), nullptr);
  // Lookups give the stored record itself.
  EXPECT_EQ(r.get_device(1), &r.devices[1]);
  // The pointer leads to the element inside r.devices, so writing through it changes the resource.
  // It is good only while that element stays in place, so do not keep it across updates or
  // deletes.
  r.get_device_mut(1)->minor = 42;
  EXPECT_EQ(r.devices[1].minor, 42);
}

TEST(VelkResource, PeerDeviceWithoutConnectionAddsPlaceholder) {
  Resource r = Resource::with_name("r0");
  r.update_peerdevice(peerdevice(2, 0, ReplicationState::Established));
  ASSERT_EQ(r.connections.size(), 1u);
  // The placeholder carries the peer's id and the new peer device and nothing else: its own name
  // stays empty although the resource is called r0.
  Connection expected;
  expected.peer_node_id = 2;
  expected.peerdevices = {peerdevice(2, 0, ReplicationState::Established)};
  EXPECT_EQ(r.connections[0], expected);
  EXPECT_EQ(r.connections[0].connection, ConnectionState::StandAlone);
  EXPECT_EQ(r.connections[0].peer_role, Role::Unknown);

  // A second volume joins the same connection; the same volume replaces.
  r.update_peerdevice(peerdevice(2, 1));
  // Volume 0 is replaced at index 0 and volume 1 keeps index 1, so a repeated update does not
  // reorder the list.
  r.update_peerdevice(peerdevice(2, 0, ReplicationState::SyncSource));
  ASSERT_EQ(r.connections.size(), 1u);
  ASSERT_EQ(r.connections[0].peerdevices.size(), 2u);
  EXPECT_EQ(r.connections[0].peerdevices[0].replication_state, ReplicationState::SyncSource);
  EXPECT_EQ(r.get_peerdevice(2, 1), &r.connections[0].peerdevices[1]);
  EXPECT_EQ(r.get_peerdevice(3, 0), nullptr);  // no such connection
  EXPECT_EQ(r.get_peerdevice(2, 5), nullptr);
}

TEST(VelkResource, PathsAreKeyedByBothAddresses) {
  // Of the four updates below, the second matches both addresses of the first and replaces it. The
  // other two differ in one address each and are appended, which leaves three paths.
  Resource r = Resource::with_name("r0");
  r.update_path(path(1, "10.0.0.1:7000", "10.0.0.2:7000", false));
  ASSERT_EQ(r.connections.size(), 1u);  // placeholder for peer 1
  EXPECT_EQ(r.connections[0].peer_node_id, 1);

  r.update_path(path(1, "10.0.0.1:7000", "10.0.0.2:7000", true));   // same pair: replaces
  r.update_path(path(1, "10.0.0.1:7000", "10.0.0.3:7000", false));  // other peer address
  r.update_path(path(1, "10.0.0.9:7000", "10.0.0.2:7000", false));  // other local address
  // This reference stays good after the delete below, because that removes an element from this
  // list and leaves the list of connections alone.
  const auto& paths = r.connections[0].paths;
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_TRUE(paths[0].established);
  EXPECT_EQ(paths[1].peer, "10.0.0.3:7000");
  EXPECT_EQ(paths[2].local, "10.0.0.9:7000");

  r.delete_path(1, "10.0.0.1:7000", "10.0.0.3:7000");
  ASSERT_EQ(paths.size(), 2u);
  // The entry that was at index 2 closes the gap, so the order of the remaining paths is kept.
  EXPECT_EQ(paths[1].local, "10.0.0.9:7000");
}

TEST(VelkResource, ConnectionUpdateReplacesWholeRecord) {
  Resource r = Resource::with_name("r0");
  // Leaves a placeholder for peer 1 at index 0 that holds one peer device, so the replacement
  // below has a list to lose and a place to keep.
  r.update_peerdevice(peerdevice(1, 0));
  r.update_connection(connection(2, "b"));
  // A plain update_connection replaces everything, lists included; keeping
  // them is the change detection's business.
  r.update_connection(connection(1, "a"));
  ASSERT_EQ(r.connections.size(), 2u);
  EXPECT_EQ(r.connections[0].conn_name, "a");
  EXPECT_TRUE(r.connections[0].peerdevices.empty());
  EXPECT_EQ(r.connections[1].conn_name, "b");
}

TEST(VelkResource, DeletesOfMissingObjectsChangeNothing) {
  Resource r = Resource::with_name("r0");
  r.update_device(device(0, 1));
  r.update_connection(connection(1, "a"));
  r.update_peerdevice(peerdevice(1, 0));
  r.update_path(path(1, "l", "p", true));
  const Resource before = r;

  // Each call misses in its own way: unknown volume, unknown peer, known peer without that volume,
  // and a path that shares only the local address. Unlike the updates, a delete for an unknown
  // peer adds no placeholder; the comparison with `before` would show one.
  r.delete_device(3);
  r.delete_connection(4);
  r.delete_peerdevice(1, 7);
  r.delete_peerdevice(9, 0);  // connection missing
  r.delete_path(1, "l", "other");
  r.delete_path(9, "l", "p");
  EXPECT_EQ(r, before);
}

TEST(VelkResource, DeleteConnectionTakesPeerDevicesAndPaths) {
  Resource r = Resource::with_name("r0");
  r.update_connection(connection(1, "a"));
  r.update_peerdevice(peerdevice(1, 0));
  r.update_path(path(1, "l", "p", true));
  r.update_connection(connection(2, "b"));
  // Peer devices and paths are stored inside the connection record, so removing it is enough to
  // remove them. Connection 2 then moves up to index 0.
  r.delete_connection(1);
  ASSERT_EQ(r.connections.size(), 1u);
  EXPECT_EQ(r.connections[0].peer_node_id, 2);
  EXPECT_EQ(r.get_peerdevice(1, 0), nullptr);
}

TEST(VelkResource, UpdateOrDeleteDispatchesOnDestroy) {
  Resource r = Resource::with_name("r0");
  // The rounds share one resource: Exists adds the records, and Create and Change find them by key
  // and replace them. The sizes stay at 1, so Create does not add a second record for a key
  // already present.
  for (EventType et : {EventType::Exists, EventType::Create, EventType::Change}) {
    r.update_or_delete_device(et, device(0, 1));
    r.update_or_delete_peerdevice(et, peerdevice(1, 0));
    r.update_or_delete_path(et, path(1, "l", "p", false));
    EXPECT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.connections[0].peerdevices.size(), 1u);
    EXPECT_EQ(r.connections[0].paths.size(), 1u);
  }
  // Destroy deletes by key alone: the other fields need not match.
  r.update_or_delete_device(EventType::Destroy, device(0, 99));
  r.update_or_delete_peerdevice(EventType::Destroy, peerdevice(1, 0, ReplicationState::SyncTarget));
  r.update_or_delete_path(EventType::Destroy, path(1, "l", "p", true));
  EXPECT_TRUE(r.devices.empty());
  // The connection outlives its last peer device and path, even though it began as a placeholder.
  // It goes only with a Destroy of its own, and there too the peer id alone decides, whatever the
  // connection name.
  ASSERT_EQ(r.connections.size(), 1u);
  EXPECT_TRUE(r.connections[0].peerdevices.empty());
  EXPECT_TRUE(r.connections[0].paths.empty());
  r.update_or_delete_connection(EventType::Destroy, connection(1, "zzz"));
  EXPECT_TRUE(r.connections.empty());
}

TEST(VelkResource, UpdateCopiesOnlyTheResourceLevelFields) {
  Resource r = Resource::with_name("r0");
  r.update_device(device(0, 1));
  r.update_connection(connection(1, "a"));

  Resource ev;  // a parsed resource line: other name, empty lists
  // The differing name and the empty lists are the traps: assigning the whole record would rename
  // r0 and drop its device and connection.
  ev.name = "other";
  ev.role = Role::Primary;
  ev.suspended = true;
  ev.write_ordering = "flush";
  ev.force_io_failures = true;
  ev.may_promote = true;
  ev.promotion_score = -3;
  r.update(ev);

  EXPECT_EQ(r.name, "r0");
  EXPECT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.connections.size(), 1u);
  EXPECT_EQ(r.role, Role::Primary);
  EXPECT_TRUE(r.suspended);
  EXPECT_EQ(r.write_ordering, "flush");
  EXPECT_TRUE(r.force_io_failures);
  EXPECT_TRUE(r.may_promote);
  EXPECT_EQ(r.promotion_score, -3);
}

TEST(VelkResource, CopiesAreDeep) {
  Resource r = Resource::with_name("r0");
  r.update_device(device(0, 1));
  r.update_peerdevice(peerdevice(1, 0));
  Resource copy = r;
  // Changes one record at the top level and one nested inside a connection, since a copy that
  // shared only the inner lists would pass the first check and fail the second.
  r.get_device_mut(0)->minor = 7;
  r.get_peerdevice_mut(1, 0)->sent = 100;
  EXPECT_EQ(copy.devices[0].minor, 1);
  EXPECT_EQ(copy.connections[0].peerdevices[0].sent, 0u);
  EXPECT_NE(copy, r);
}
