// Change detection: which merges yield an update for the plugins, what the
// update carries, and the replay of a stored resource.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/velk.hpp"
#include "velk_print.hpp"

using namespace zundar::velk;

namespace {

// Short spellings for the four events the tests feed to the merges. Each call passes one of them
// with a full record, and the optional that comes back is empty when nothing is worth reporting.
const EventType kExists = EventType::Exists;
const EventType kCreate = EventType::Create;
const EventType kDestroy = EventType::Destroy;
const EventType kChange = EventType::Change;

// Builds the record a device event would carry. The minor is volume + 1, so volume 0 gets minor 1,
// and size, counters and flags keep their defaults; tests that expect an old size of 0 rely on
// that.
Device device(std::int32_t volume, DiskState disk = DiskState::UpToDate) {
  Device d;
  d.name = "r0";
  d.volume = volume;
  d.minor = volume + 1;
  d.disk_state = disk;
  return d;
}

// Peer devices are found by peer id plus volume. The connection name follows the same "peer" + id
// scheme as connection() below, so records for one peer agree with each other.
PeerDevice peerdevice(std::int32_t peer, std::int32_t volume,
                      ReplicationState rs = ReplicationState::Established) {
  PeerDevice p;
  p.name = "r0";
  p.peer_node_id = peer;
  p.volume = volume;
  p.conn_name = "peer" + std::to_string(peer);
  p.replication_state = rs;
  p.peer_disk_state = DiskState::UpToDate;
  return p;
}

// Leaves the peer device and path lists empty, which is what lets the tests show that merging a
// connection event does not wipe the lists already stored.
Connection connection(std::int32_t peer, ConnectionState cs = ConnectionState::Connected) {
  Connection c;
  c.name = "r0";
  c.peer_node_id = peer;
  c.conn_name = "peer" + std::to_string(peer);
  c.connection = cs;
  c.peer_role = Role::Secondary;
  return c;
}

// Takes the two addresses by value and moves them in. established stays at its default, so a test
// can flip it as the only difference.
Path path(std::int32_t peer, std::string local, std::string remote) {
  Path p;
  p.name = "r0";
  p.peer_node_id = peer;
  p.local = std::move(local);
  p.peer = std::move(remote);
  return p;
}

// Unwraps the optional and picks the expected variant, naming the actual one on a mismatch. The
// result is a reference into the caller's update, so keep that update in a named variable for as
// long as the reference is used.
template <class T>
const T& as(const std::optional<PluginUpdate>& u) {
  EXPECT_TRUE(u.has_value());
  const T* p = std::get_if<T>(&u->value());
  EXPECT_NE(p, nullptr) << "variant is " << u->variant_name();
  return *p;
}

// The same for a plain update, as found in the list a replay returns. The reference points into
// that list's element, so the list must outlive it.
template <class T>
const T& as(const PluginUpdate& u) {
  const T* p = std::get_if<T>(&u.value());
  EXPECT_NE(p, nullptr) << "variant is " << u.variant_name();
  return *p;
}

// r0 with volumes 0 and 1, peer 1 connected with both peer devices and a path.
Resource populated() {
  // The connection is merged before its peer devices and path, so no placeholder is needed here.
  // No resource event is fed, so role, may_promote and promotion_score stay at their defaults, and
  // several tests expect exactly that as the old state. The updates returned along the way are
  // dropped.
  Resource r = Resource::with_name("r0");
  r.get_device_update(kExists, device(0));
  r.get_device_update(kExists, device(1));
  r.get_connection_update(kExists, connection(1));
  r.get_peerdevice_update(kExists, peerdevice(1, 0));
  r.get_peerdevice_update(kExists, peerdevice(1, 1));
  r.get_path_update(kExists, path(1, "ipv4:10.0.0.1:7789", "ipv4:10.0.0.2:7789"));
  return r;
}

}  // namespace

// --- devices ---------------------------------------------------------------

TEST(ChangeDetection, DeviceCountersMergeSilentlyWatchedFieldsReport) {
  Resource r = populated();
  Device d = device(0);
  d.read = 100;
  d.written = 200;
  d.al_writes = 3;
  d.minor = 77;  // not watched either
  // Silent does not mean ignored: no update comes back, yet the next check finds the whole record
  // stored, counters and the new minor included.
  EXPECT_FALSE(r.get_device_update(kChange, d).has_value());
  EXPECT_EQ(*r.get_device(0), d);

  // The counters in d are already stored by now, so size, going from 0 to 1024, is the one
  // difference this second merge sees.
  d.size = 1024;
  auto u = r.get_device_update(kChange, d);
  const auto& du = as<DevicePluginUpdate>(u);
  EXPECT_EQ(du.event_type, kChange);
  EXPECT_EQ(du.resource_name, "r0");
  EXPECT_EQ(du.volume, 0);
  EXPECT_EQ(du.old.size, 0u);
  EXPECT_EQ(du.new_.size, 1024u);
  EXPECT_EQ(du.resource, r);  // snapshot taken after the merge
}

TEST(ChangeDetection, EachWatchedDeviceFieldReports) {
  // Each entry moves exactly one field away from what device(1) stored, so a failing index points
  // to the one field that is no longer compared.
  const std::vector<std::function<void(Device&)>> changes = {
      [](Device& d) { d.disk_state = DiskState::Outdated; },
      [](Device& d) { d.client = true; },
      [](Device& d) { d.quorum = true; },
      [](Device& d) { d.size = 1; },
      [](Device& d) { d.open = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh model per entry keeps an earlier change from becoming the stored state that the next
    // one is compared with.
    Resource r = populated();
    Device d = device(1);
    changes[i](d);
    EXPECT_TRUE(r.get_device_update(kChange, d).has_value()) << "change " << i;
  }
}

TEST(ChangeDetection, FirstSightOfADeviceAlwaysReportsWithDefaultOld) {
  for (EventType et : {kCreate, kExists, kChange}) {
    // The resource is rebuilt for each event type, otherwise volume 3 would already be known in
    // the second round and its unchanged subset would give no update.
    Resource r = Resource::with_name("r0");
    Device d;  // the default subset: new equals old, still reported
    d.volume = 3;
    auto u = r.get_device_update(et, d);
    const auto& du = as<DevicePluginUpdate>(u);
    EXPECT_EQ(du.event_type, et);
    EXPECT_EQ(du.old, DeviceUpdateState{});
    EXPECT_EQ(du.new_, DeviceUpdateState{});
    ASSERT_EQ(du.resource.devices.size(), 1u);
  }
  // Not-first sight: the old subset is the stored one.
  Resource r = populated();
  // populated() stored volume 0 as UpToDate, so that is the old value here, not the default one
  // used at first sight.
  auto u = r.get_device_update(kChange, device(0, DiskState::Inconsistent));
  EXPECT_EQ(as<DevicePluginUpdate>(u).old.disk_state, DiskState::UpToDate);
}

TEST(ChangeDetection, CreateOfStoredDeviceWithSameSubsetIsSilent) {
  Resource r = populated();
  // A create for a volume already in the model is handled like any other merge: the subsets are
  // compared, they are equal, and nothing is reported.
  EXPECT_FALSE(r.get_device_update(kCreate, device(0)).has_value());
}

TEST(ChangeDetection, DestroyOfStoredObjectReportsWithSnapshotWithoutIt) {
  {
    // Each block starts from its own populated() model, so one removal cannot affect the counts
    // checked in the next.
    Resource r = populated();
    auto u = r.get_device_update(kDestroy, device(0));  // old == new
    const auto& du = as<DevicePluginUpdate>(u);
    EXPECT_EQ(du.event_type, kDestroy);
    EXPECT_EQ(du.old, du.new_);
    EXPECT_EQ(du.resource.get_device(0), nullptr);
    // Two devices were stored and volume 0 is gone, so only volume 1 is left in the snapshot. A
    // destroy reports even with equal subsets, since the removal itself is the news.
    EXPECT_EQ(du.resource.devices.size(), 1u);
  }
  {
    Resource r = populated();
    auto u = r.get_peerdevice_update(kDestroy, peerdevice(1, 1));
    const auto& pu = as<PeerDevicePluginUpdate>(u);
    EXPECT_EQ(pu.volume, 1);
    EXPECT_EQ(pu.peer_node_id, 1);
    EXPECT_EQ(pu.resource.get_peerdevice(1, 1), nullptr);
    // Only the pair of peer 1 and volume 1 is removed; the other volume of the same peer stays.
    EXPECT_NE(pu.resource.get_peerdevice(1, 0), nullptr);
  }
  {
    Resource r = populated();
    auto u = r.get_connection_update(kDestroy, connection(1));
    const auto& cu = as<ConnectionPluginUpdate>(u);
    EXPECT_EQ(cu.peer_node_id, 1);
    EXPECT_TRUE(cu.resource.connections.empty());  // peer devices and paths gone with it
    EXPECT_TRUE(r.connections.empty());
  }
}

TEST(ChangeDetection, DestroyOfUnknownObjectIsSilentAndChangesNothing) {
  Resource r = populated();
  // The full copy is compared at the end, which also proves that a destroy for peer 5 leaves no
  // placeholder connection behind, unlike a create or exists event for an unknown peer.
  const Resource before = r;
  EXPECT_FALSE(r.get_device_update(kDestroy, device(9)).has_value());
  EXPECT_FALSE(r.get_peerdevice_update(kDestroy, peerdevice(1, 9)).has_value());
  EXPECT_FALSE(r.get_peerdevice_update(kDestroy, peerdevice(5, 0)).has_value());  // no conn
  EXPECT_FALSE(r.get_connection_update(kDestroy, connection(5)).has_value());
  EXPECT_FALSE(r.get_path_update(kDestroy, path(5, "a", "b")).has_value());
  EXPECT_EQ(r, before);
}

// --- peer devices and connections -----------------------------------------

TEST(ChangeDetection, PeerDeviceBeforeItsConnectionMakesPlaceholder) {
  Resource r = Resource::with_name("r0");
  // No connection for peer 2 exists yet, so the merge has to add one to have a place for the peer
  // device.
  auto u = r.get_peerdevice_update(kExists, peerdevice(2, 0));
  const auto& pu = as<PeerDevicePluginUpdate>(u);
  EXPECT_EQ(pu.old, PeerDeviceUpdateState{});
  EXPECT_EQ(pu.new_.replication_state, ReplicationState::Established);
  ASSERT_EQ(pu.resource.connections.size(), 1u);
  const Connection& placeholder = pu.resource.connections[0];
  // The placeholder knows nothing but the peer id; its name is empty and its state is the default
  // one until the connection's own event arrives.
  EXPECT_EQ(placeholder.peer_node_id, 2);
  EXPECT_EQ(placeholder.conn_name, "");
  EXPECT_EQ(placeholder.connection, ConnectionState::StandAlone);
  EXPECT_EQ(placeholder.peerdevices, std::vector<PeerDevice>{peerdevice(2, 0)});

  // The connection's own event finds the placeholder: old is its default
  // subset, and the peer devices gathered so far stay.
  r.get_path_update(kExists, path(2, "l", "p"));
  auto cu = r.get_connection_update(kExists, connection(2));
  const auto& c = as<ConnectionPluginUpdate>(cu);
  EXPECT_EQ(c.old, ConnectionUpdateState{});
  EXPECT_EQ(c.new_.conn_name, "peer2");
  EXPECT_EQ(c.new_.connection_state, ConnectionState::Connected);
  // Still one entry: the event filled in the placeholder found by peer id 2 instead of adding a
  // second connection for the same peer.
  ASSERT_EQ(r.connections.size(), 1u);
  EXPECT_EQ(r.connections[0].conn_name, "peer2");
  EXPECT_EQ(r.connections[0].peerdevices.size(), 1u);
  EXPECT_EQ(r.connections[0].paths.size(), 1u);
  // Nothing was merged since, so the snapshot, with the gathered peer device and path, must equal
  // the model.
  EXPECT_EQ(c.resource, r);
}

TEST(ChangeDetection, PlaceholderWithDefaultSubsetStaysSilentOnEqualConnectionEvent) {
  Resource r = Resource::with_name("r0");
  r.get_peerdevice_update(kExists, peerdevice(2, 0));
  Connection bare;  // the subset of a placeholder
  // Apart from the peer id and one counter this record is all defaults, just as the placeholder
  // is, so the watched subsets match. Unlike a device seen for the first time, the connection
  // counts as known and is compared.
  bare.peer_node_id = 2;
  bare.ap_in_flight = 5;
  EXPECT_FALSE(r.get_connection_update(kChange, bare).has_value());
  // The counter is not watched but still merged, and the peer device gathered earlier survives.
  EXPECT_EQ(r.connections[0].ap_in_flight, 5u);
  EXPECT_EQ(r.connections[0].peerdevices.size(), 1u);
}

TEST(ChangeDetection, ConnectionEventsKeepPeerDevicesAndPaths) {
  Resource r = populated();
  // c has empty peer device and path lists. A merge that simply copied it over the stored
  // connection would lose two peer devices and one path.
  Connection c = connection(1, ConnectionState::Connecting);
  // An unwatched counter changes along with the watched state; it is stored as well, though it has
  // no part in the old and new subsets.
  c.rs_in_flight = 8;
  auto u = r.get_connection_update(kChange, c);
  const auto& cu = as<ConnectionPluginUpdate>(u);
  EXPECT_EQ(cu.old.connection_state, ConnectionState::Connected);
  EXPECT_EQ(cu.new_.connection_state, ConnectionState::Connecting);
  const Connection* stored = r.get_connection(1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->rs_in_flight, 8u);
  EXPECT_EQ(stored->peerdevices.size(), 2u);
  EXPECT_EQ(stored->paths.size(), 1u);
  EXPECT_EQ(cu.resource.get_connection(1)->peerdevices.size(), 2u);

  // Unwatched-only change: silent, merged, lists still kept.
  c.rs_in_flight = 9;
  EXPECT_FALSE(r.get_connection_update(kChange, c).has_value());
  EXPECT_EQ(r.get_connection(1)->rs_in_flight, 9u);
  EXPECT_EQ(r.get_connection(1)->peerdevices.size(), 2u);
}

TEST(ChangeDetection, PeerDeviceWatchedFieldsReport) {
  Resource r = populated();
  PeerDevice p = peerdevice(1, 0);
  // Transfer and out-of-sync counters are merged without a report, so a running resync does not
  // yield an update for every number that moves.
  p.received = 10;
  p.out_of_sync = 4096;
  EXPECT_FALSE(r.get_peerdevice_update(kChange, p).has_value());
  EXPECT_EQ(r.get_peerdevice(1, 0)->out_of_sync, 4096u);

  // Two watched fields change in one event and give a single update whose old and new subsets show
  // both.
  p.replication_state = ReplicationState::SyncSource;
  p.resync_suspended = true;
  auto u = r.get_peerdevice_update(kChange, p);
  const auto& pu = as<PeerDevicePluginUpdate>(u);
  EXPECT_EQ(pu.old.replication_state, ReplicationState::Established);
  EXPECT_FALSE(pu.old.resync_suspended);
  EXPECT_EQ(pu.new_.replication_state, ReplicationState::SyncSource);
  EXPECT_TRUE(pu.new_.resync_suspended);
}

TEST(ChangeDetection, PathEventsNeverReportButMerge) {
  Resource r = populated();
  Path p = path(1, "ipv4:10.0.0.1:7789", "ipv4:10.0.0.2:7789");
  // Same peer and address pair as the stored path, so the entry in place is updated rather than
  // left behind.
  p.established = true;
  EXPECT_FALSE(r.get_path_update(kChange, p).has_value());
  EXPECT_TRUE(r.get_connection(1)->paths[0].established);
  // Even when a path makes the model add a connection for peer 3, no update comes back. The new
  // connection is seen only in the model.
  EXPECT_FALSE(r.get_path_update(kCreate, path(3, "x", "y")).has_value());  // placeholder
  EXPECT_NE(r.get_connection(3), nullptr);
}

// --- resource events -------------------------------------------------------

TEST(ChangeDetection, ResourceUnwatchedChangeIsSilentButMerged) {
  Resource r = populated();
  // role, may_promote and promotion_score are left at their defaults and match the model, so only
  // unwatched fields differ.
  Resource ev;
  ev.name = "r0";
  ev.suspended = true;
  ev.write_ordering = "drain";
  EXPECT_FALSE(r.get_resource_update(kChange, ev).has_value());
  EXPECT_TRUE(r.suspended);
  EXPECT_EQ(r.write_ordering, "drain");
}

TEST(ChangeDetection, ResourceMayPromoteEdgeReports) {
  Resource r = populated();
  Resource ev;
  ev.name = "r0";
  // All three watched values move at once, from Unknown, false and 0 to Secondary, true and 10,
  // and arrive in one update.
  ev.role = Role::Secondary;
  ev.may_promote = true;
  ev.promotion_score = 10;
  auto u = r.get_resource_update(kChange, ev);
  const auto& ru = as<ResourcePluginUpdate>(u);
  EXPECT_EQ(ru.old, ResourceUpdateState{});
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would otherwise split the macro's arguments.
  EXPECT_EQ(ru.new_, (ResourceUpdateState{Role::Secondary, true, 10}));
  EXPECT_EQ(ru.resource, r);
  // The event's own device and connection lists are empty; a resource merge must not carry them
  // over into the model.
  EXPECT_EQ(ru.resource.devices.size(), 2u);  // devices and connections stay
  EXPECT_TRUE(r.may_promote);
}

TEST(ChangeDetection, ResourceDestroyAlwaysReportsAndLeavesModelAlone) {
  Resource r = populated();
  // Set directly on the model, without an event, so that the old role differs from both the
  // default and the one in the destroy line.
  r.role = Role::Secondary;
  const Resource before = r;
  Resource ev;  // the destroy line carries a subset of its own
  ev.name = "r0";
  ev.role = Role::Primary;
  auto u = r.get_resource_update(kDestroy, ev);
  const auto& ru = as<ResourcePluginUpdate>(u);
  EXPECT_EQ(ru.event_type, kDestroy);
  // The old subset comes from the model and the new one from the event, but the event is not
  // merged: the snapshot and the model both keep Secondary.
  EXPECT_EQ(ru.old.role, Role::Secondary);
  EXPECT_EQ(ru.new_.role, Role::Primary);
  EXPECT_EQ(ru.resource, before);  // as it was, devices and connections included
  EXPECT_EQ(r, before);

  // Also when the subsets are equal.
  Resource same;
  same.role = Role::Secondary;
  // The model still holds Secondary because the first destroy left it untouched, so old and new
  // are equal here and the report comes from the event type alone.
  EXPECT_TRUE(r.get_resource_update(kDestroy, same).has_value());
}

TEST(ChangeDetection, UpdateNamesTheModelsResource) {
  Resource r = Resource::with_name("r0");
  Device d = device(0);
  d.name = "elsewhere";  // carried, never used to find anything
  auto u = r.get_device_update(kExists, d);
  // The update is named after the resource whose method was called, not after the name inside the
  // record.
  EXPECT_EQ(as<DevicePluginUpdate>(u).resource_name, "r0");
  EXPECT_EQ(u->get_name(), "r0");
}

TEST(ChangeDetection, UpdatesAreIndependentOfLaterMerges) {
  Resource r = Resource::with_name("r0");
  auto u = r.get_device_update(kExists, device(0));
  // Changes volume 0 in the model after the update was taken. The update holds a copy, so it still
  // shows UpToDate, and a consumer may read it later without seeing newer state.
  r.get_device_update(kChange, device(0, DiskState::Failed));
  EXPECT_EQ(u->resource().devices[0].disk_state, DiskState::UpToDate);
}

// --- replay ----------------------------------------------------------------

TEST(Replay, ResourceWithDevicesConnectionAndPromotableState) {
  Resource r = populated();
  // Written straight into the stored resource: three watched values that call for a final change,
  // and suspended, which is not watched.
  r.role = Role::Secondary;
  r.may_promote = true;
  r.promotion_score = 10;
  r.suspended = true;
  const Resource before = r;

  const auto ups = r.to_plugin_updates();
  EXPECT_EQ(r, before);  // a replay changes nothing
  // One bare resource, two devices, one connection, then one change for the resource's own state:
  // 1 + 2 + 1 + 1.
  ASSERT_EQ(ups.size(), 5u);

  const auto& bare = as<ResourcePluginUpdate>(ups[0]);
  EXPECT_EQ(bare.event_type, kExists);
  EXPECT_EQ(bare.resource_name, "r0");
  EXPECT_EQ(bare.old, ResourceUpdateState{});
  EXPECT_EQ(bare.new_, ResourceUpdateState{});
  // The first snapshot holds the name alone. Devices, connections and the resource's own fields
  // are added by the later updates, as if the resource were being discovered step by step.
  EXPECT_EQ(bare.resource, Resource::with_name("r0"));

  const auto& d0 = as<DevicePluginUpdate>(ups[1]);
  EXPECT_EQ(d0.event_type, kExists);
  EXPECT_EQ(d0.volume, 0);
  EXPECT_EQ(d0.old, DeviceUpdateState{});
  EXPECT_EQ(d0.new_.disk_state, DiskState::UpToDate);
  EXPECT_EQ(d0.resource.devices.size(), 1u);  // the devices replayed so far
  const auto& d1 = as<DevicePluginUpdate>(ups[2]);
  EXPECT_EQ(d1.volume, 1);
  EXPECT_EQ(d1.resource.devices, r.devices);
  EXPECT_TRUE(d1.resource.connections.empty());

  const auto& c1 = as<ConnectionPluginUpdate>(ups[3]);
  EXPECT_EQ(c1.event_type, kExists);
  EXPECT_EQ(c1.peer_node_id, 1);
  EXPECT_EQ(c1.old, ConnectionUpdateState{});
  // The connection arrives whole, peer devices and paths included.
  EXPECT_EQ(c1.resource.connections, r.connections);
  // The resource's own state is held back until the last update, so the role is still Unknown
  // here.
  EXPECT_EQ(c1.resource.role, Role::Unknown);

  const auto& last = as<ResourcePluginUpdate>(ups[4]);
  EXPECT_EQ(last.event_type, kChange);
  EXPECT_EQ(last.old, ResourceUpdateState{});
  EXPECT_EQ(last.new_, (ResourceUpdateState{Role::Secondary, true, 10}));
  // Only the final snapshot is the complete stored resource, suspended included.
  EXPECT_EQ(last.resource, r);
}

TEST(Replay, DefaultStateHasNoTrailingChange) {
  Resource bare = Resource::with_name("r1");
  bare.suspended = true;  // unwatched: no change update for it
  bare.write_ordering = "flush";
  const auto ups = bare.to_plugin_updates();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].has_type(kExists));
  // With no trailing change there is no update to bring suspended and write_ordering along, so
  // neither shows up in the replay.
  EXPECT_EQ(as<ResourcePluginUpdate>(ups[0]).resource, Resource::with_name("r1"));

  Resource r = populated();
  const auto all = r.to_plugin_updates();
  // One bare resource, two devices and one connection; role, may_promote and promotion_score are
  // defaults, so the fifth update is left out.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().variant_name(), "Connection");
  // Without a trailing change the last connection update already carries the whole model.
  EXPECT_EQ(all.back().resource(), r);
}

TEST(Replay, ConnectionsInListOrderWithPlaceholders) {
  Resource r = Resource::with_name("r0");
  r.get_peerdevice_update(kExists, peerdevice(3, 0));  // placeholder for peer 3
  // Arrives after peer 3, so the list holds 3 before 1. The replay follows that order and does not
  // sort by peer id.
  r.get_connection_update(kExists, connection(1));
  const auto ups = r.to_plugin_updates();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(as<ConnectionPluginUpdate>(ups[1]).peer_node_id, 3);
  EXPECT_EQ(as<ConnectionPluginUpdate>(ups[2]).peer_node_id, 1);
  EXPECT_EQ(ups[2].resource(), r);
}

// --- PluginUpdate ----------------------------------------------------------

TEST(PluginUpdateAccess, NameTypeAndSnapshotOfEveryVariant) {
  Resource snap = populated();
  snap.name = "r0";
  // This variant holds just an event type and a resource, with no old and new subsets, and the
  // accessors must work on it as on the others.
  const PluginUpdate only(PluginUpdate::ResourceOnly{kExists, snap});
  EXPECT_TRUE(only.has_type(kExists));
  EXPECT_FALSE(only.has_type(kChange));
  EXPECT_EQ(only.get_name(), "r0");
  EXPECT_TRUE(only.has_name("r0"));
  // Names are compared whole, so a prefix does not match.
  EXPECT_FALSE(only.has_name("r"));
  EXPECT_EQ(only.get_resource(), snap);
  EXPECT_TRUE(only.get_env().empty());

  Resource r = Resource::with_name("r5");
  // The connection record says "r0", yet the update is found under "r5", the name of the model it
  // was merged into.
  auto u = r.get_connection_update(kCreate, connection(1));
  EXPECT_TRUE(u->has_type(kCreate));
  EXPECT_TRUE(u->has_name("r5"));
  EXPECT_FALSE(u->has_name("R5"));
  EXPECT_EQ(u->get_resource(), r);
}

TEST(PluginUpdateAccess, DebugFormWrapsTheRecordInItsVariantName) {
  const PluginUpdate only(PluginUpdate::ResourceOnly{kDestroy, Resource::with_name("r0")});
  EXPECT_EQ(zundar::debug_string(only),
            "ResourceOnly(Destroy, Resource { name: \"r0\", role: Unknown, suspended: false, "
            "write_ordering: \"\", force_io_failures: false, may_promote: false, "
            "promotion_score: 0, devices: [], connections: [] })");

  Resource r = Resource::with_name("r0");
  // ev has no name. The snapshot below still prints "r0", so a resource merge leaves the model's
  // name alone.
  Resource ev;
  ev.may_promote = true;
  auto u = r.get_resource_update(kChange, ev);
  // The printed field is new although the member is new_, because new is a keyword in C++.
  EXPECT_EQ(zundar::debug_string(*u),
            "Resource(ResourcePluginUpdate { event_type: Change, resource_name: \"r0\", "
            "old: ResourceUpdateState { role: Unknown, may_promote: false, promotion_score: 0 }, "
            "new: ResourceUpdateState { role: Unknown, may_promote: true, promotion_score: 0 }, "
            "resource: Resource { name: \"r0\", role: Unknown, suspended: false, "
            "write_ordering: \"\", force_io_failures: false, may_promote: true, "
            "promotion_score: 0, devices: [], connections: [] } })");
  // Only the start is compared, enough to pin the line breaks and the four spaces added per
  // nesting level.
  const std::string pretty = zundar::debug_pretty(*u);
  EXPECT_TRUE(
      pretty.starts_with("Resource(\n    ResourcePluginUpdate {\n        event_type: Change,\n"))
      << pretty;
}
