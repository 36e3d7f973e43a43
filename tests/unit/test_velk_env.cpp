// The handler environment of each kind of update.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "model/velk.hpp"
#include "velk_print.hpp"

using namespace zundar::velk;

namespace {

// The disk state and quorum are set to something other than their defaults, so a variable filled
// from a default record shows up as a wrong value.
Device device(std::int32_t volume, std::int32_t minor, BackingDevice backing) {
  Device d;
  d.name = "r0";
  d.volume = volume;
  d.minor = minor;
  d.backing_dev = std::move(backing);
  d.disk_state = DiskState::UpToDate;
  d.quorum = true;
  return d;
}

// The name is left empty on purpose of the checks below: VELK_RES_NAME still comes out as r0, so
// it is taken from the resource and not from the event's record.
PeerDevice peerdevice(std::int32_t peer, std::int32_t volume) {
  PeerDevice p;
  p.peer_node_id = peer;
  p.volume = volume;
  p.replication_state = ReplicationState::SyncSource;
  p.peer_disk_state = DiskState::Inconsistent;
  p.peer_client = true;
  return p;
}

}  // namespace

TEST(HandlerEnv, ResourceUpdate) {
  Resource r = Resource::with_name("r0");
  Resource ev;
  // Only the role and the promotion flag reach the environment, each as an old and a new value.
  // The old ones are those r held before the call.
  ev.role = Role::Secondary;
  ev.may_promote = true;
  ev.promotion_score = 5;  // has no variable
  const EnvMap env = r.get_resource_update(EventType::Change, ev)->get_env();
  EXPECT_EQ(env, (EnvMap{{"VELK_RES_NAME", "r0"},
                         {"VELK_OLD_ROLE", "Unknown"},
                         {"VELK_NEW_ROLE", "Secondary"},
                         {"VELK_OLD_MAY_PROMOTE", "false"},
                         {"VELK_NEW_MAY_PROMOTE", "true"}}));
}

TEST(HandlerEnv, DeviceUpdateWithStoredDeviceHasMinorAndBackingDisk) {
  Resource r = Resource::with_name("r0");
  // This first call stores the device. The second then finds UpToDate as the old state; without it
  // the old values would be the defaults, DUnknown and a quorum of false.
  r.get_device_update(EventType::Exists, device(0, 1, {}));
  Device d = device(0, 1, {});
  d.disk_state = DiskState::Outdated;
  // Twelve variables: the resource name, minor and backing device each with and without the volume
  // suffix, the volume, and three old/new pairs.
  const EnvMap env = r.get_device_update(EventType::Change, d)->get_env();
  EXPECT_EQ(env, (EnvMap{{"VELK_RES_NAME", "r0"},
                         {"VELK_MINOR", "1"},
                         {"VELK_MINOR_0", "1"},
                         {"VELK_BACKING_DEV", "none"},
                         {"VELK_BACKING_DEV_0", "none"},
                         {"VELK_VOLUME", "0"},
                         {"VELK_OLD_DISK_STATE", "UpToDate"},
                         {"VELK_NEW_DISK_STATE", "Outdated"},
                         {"VELK_OLD_CLIENT", "false"},
                         {"VELK_NEW_CLIENT", "false"},
                         {"VELK_OLD_QUORUM", "true"},
                         {"VELK_NEW_QUORUM", "true"}}));
}

TEST(HandlerEnv, DeviceVariablesFollowTheSnapshot) {
  struct Case {
    const char* what;
    std::int32_t volume;
    EventType et;
    size_t size;
    std::map<std::string, std::string> expected_subset;
  };
  // The sizes follow from the groups of variables. A stored device gives all 12; after a destroy
  // the minor and backing device pairs are gone, and 12 - 4 = 8 remain. The suffix is the volume
  // as written, sign included, hence VELK_MINOR_-1.
  const Case cases[] = {
      {"negative volume, first sight",
       -1,
       EventType::Create,
       12,
       {{"VELK_MINOR_-1", "7"}, {"VELK_BACKING_DEV_-1", "E:\\disk"}, {"VELK_VOLUME", "-1"}}},
      {"destroy: the snapshot lacks the device",
       3,
       EventType::Destroy,
       8,
       {{"VELK_VOLUME", "3"}, {"VELK_NEW_DISK_STATE", "UpToDate"}}},
  };
  for (const auto& c : cases) {
    Resource r = Resource::with_name("r0");
    // A destroy needs a stored device to remove, so it is put there first. The other case must
    // start empty to count as a first sight.
    if (c.et == EventType::Destroy) {
      r.get_device_update(EventType::Exists, device(c.volume, 7, BackingDevice{"E:\\disk"}));
    }
    auto u = r.get_device_update(c.et, device(c.volume, 7, BackingDevice{"E:\\disk"}));
    ASSERT_TRUE(u.has_value()) << c.what;
    const EnvMap env = u->get_env();
    EXPECT_EQ(env.size(), c.size) << c.what;
    for (const auto& [k, v] : c.expected_subset) {
      ASSERT_TRUE(env.contains(k)) << c.what << ": " << k;
      EXPECT_EQ(env.at(k), v) << c.what << ": " << k;
    }
    // The snapshot is taken after the removal, so the minor cannot be looked up any more, although
    // the destroy event itself carries 7.
    if (c.et == EventType::Destroy) {
      EXPECT_FALSE(env.contains("VELK_MINOR")) << c.what;
      EXPECT_FALSE(env.contains("VELK_BACKING_DEV")) << c.what;
    }
  }
}

TEST(HandlerEnv, PeerDeviceUpdateTakesMinorFromThisNodesDevice) {
  Resource r = Resource::with_name("r0");
  // A peer device has no minor of its own. The lookup goes by volume, so this device of volume 1
  // supplies minor 4 for the update of peer 2, volume 1.
  r.get_device_update(EventType::Exists, device(1, 4, BackingDevice{"\\\\.\\Disk2"}));
  const EnvMap env = r.get_peerdevice_update(EventType::Change, peerdevice(2, 1))->get_env();
  EXPECT_EQ(env, (EnvMap{{"VELK_RES_NAME", "r0"},
                         {"VELK_MINOR", "4"},
                         {"VELK_MINOR_1", "4"},
                         {"VELK_BACKING_DEV", "\\\\.\\Disk2"},
                         {"VELK_BACKING_DEV_1", "\\\\.\\Disk2"},
                         {"VELK_PEER_NODE_ID", "2"},
                         {"VELK_OLD_PEER_REPLICATION_STATE", "Off"},
                         {"VELK_NEW_PEER_REPLICATION_STATE", "SyncSource"},
                         {"VELK_OLD_PEER_DISK_STATE", "DUnknown"},
                         {"VELK_NEW_PEER_DISK_STATE", "Inconsistent"},
                         {"VELK_OLD_PEER_CLIENT", "false"},
                         {"VELK_NEW_PEER_CLIENT", "true"},
                         {"VELK_OLD_PEER_RESYNC_SUSPENDED", "false"},
                         {"VELK_NEW_PEER_RESYNC_SUSPENDED", "false"}}));
  // The volume is visible only as the suffix of the minor and backing device variables, so it
  // cannot be read at all when no local device matches.
  EXPECT_FALSE(env.contains("VELK_VOLUME"));

  // No local device of that volume: the ten variables alone.
  const EnvMap other = r.get_peerdevice_update(EventType::Change, peerdevice(2, 0))->get_env();
  // The first map has 14 entries; without the four that come from a local device, 10 remain.
  // Volume 1 is still stored, but it must not stand in for volume 0.
  EXPECT_EQ(other.size(), 10u);
  EXPECT_FALSE(other.contains("VELK_MINOR"));
  EXPECT_FALSE(other.contains("VELK_MINOR_1"));
}

TEST(HandlerEnv, ConnectionUpdate) {
  Resource r = Resource::with_name("r0");
  Connection c;
  c.peer_node_id = -2;
  c.conn_name = "node-b";
  c.connection = ConnectionState::Connecting;
  // Stores the Connecting state that the next update reports as old. The same record is then
  // changed and sent again, so the connection name is equal on both sides and still appears twice.
  r.get_connection_update(EventType::Exists, c);
  c.connection = ConnectionState::Connected;
  c.peer_role = Role::Primary;
  c.congested = true;  // has no variable
  const EnvMap env = r.get_connection_update(EventType::Change, c)->get_env();
  EXPECT_EQ(env, (EnvMap{{"VELK_RES_NAME", "r0"},
                         {"VELK_PEER_NODE_ID", "-2"},
                         {"VELK_CSTATE", "Connected"},
                         {"VELK_OLD_CONN_NAME", "node-b"},
                         {"VELK_NEW_CONN_NAME", "node-b"},
                         {"VELK_OLD_CONN_STATE", "Connecting"},
                         {"VELK_NEW_CONN_STATE", "Connected"},
                         {"VELK_OLD_PEER_ROLE", "Unknown"},
                         {"VELK_NEW_PEER_ROLE", "Primary"}}));
}

TEST(HandlerEnv, ResourceOnlyHasNone) {
  Resource r = Resource::with_name("r0");
  // The snapshot has a name and a device, so the empty map comes from the kind of update and not
  // from an empty resource.
  r.get_device_update(EventType::Exists, device(0, 1, {}));
  EXPECT_TRUE(PluginUpdate(PluginUpdate::ResourceOnly{EventType::Change, r}).get_env().empty());
}
