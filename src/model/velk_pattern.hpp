// Patterns over the state model for the handler rules: the state pattern
// records, which state what a watched state subset was before an update
// (`old`) or is after it (`new`), and the update pattern records that a rule
// turns into. Every field is an optional pattern; an absent one places no
// condition. Fields are tested in declaration order and testing stops at the
// first field that does not match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/matchable.hpp"
#include "model/velk.hpp"
#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
struct Value;
}

namespace zundar::velk {

// The state enumerations hash as their codes.
inline void hash_append(Hasher& h, EventType v) { h.u64(v.code()); }
inline void hash_append(Hasher& h, Role v) { h.u64(v.code()); }
inline void hash_append(Hasher& h, DiskState v) { h.u64(v.code()); }
inline void hash_append(Hasher& h, ConnectionState v) { h.u64(v.code()); }
inline void hash_append(Hasher& h, ReplicationState v) { h.u64(v.code()); }

// An optional basic pattern of one value.
template <class T>
using Pattern = std::optional<matchable::BasicPattern<T>>;

// ---------------------------------------------------------------------------
// State pattern records: one per watched state subset, field by field.
// Written as a table of their keys (`may-promote` for `may_promote`, and so
// on), or as an array holding every field in declaration order.

struct ResourceUpdateStatePattern {
  Pattern<Role> role;
  Pattern<bool> may_promote;
  Pattern<std::int32_t> promotion_score;
  friend bool operator==(const ResourceUpdateStatePattern&,
                         const ResourceUpdateStatePattern&) = default;
};
ZUNDAR_DEBUG_RECORD(ResourceUpdateStatePattern, role, may_promote, promotion_score)

struct DeviceUpdateStatePattern {
  Pattern<DiskState> disk_state;
  Pattern<bool> client;
  Pattern<bool> quorum;
  Pattern<std::uint64_t> size;
  Pattern<bool> open;
  friend bool operator==(const DeviceUpdateStatePattern&,
                         const DeviceUpdateStatePattern&) = default;
};
ZUNDAR_DEBUG_RECORD(DeviceUpdateStatePattern, disk_state, client, quorum, size, open)

struct ConnectionUpdateStatePattern {
  Pattern<std::string> conn_name;
  Pattern<ConnectionState> connection_state;
  Pattern<Role> peer_role;
  Pattern<bool> congested;
  friend bool operator==(const ConnectionUpdateStatePattern&,
                         const ConnectionUpdateStatePattern&) = default;
};
ZUNDAR_DEBUG_RECORD(ConnectionUpdateStatePattern, conn_name, connection_state, peer_role, congested)

struct PeerDeviceUpdateStatePattern {
  Pattern<ReplicationState> replication_state;
  Pattern<DiskState> peer_disk_state;
  Pattern<bool> peer_client;
  Pattern<bool> resync_suspended;
  friend bool operator==(const PeerDeviceUpdateStatePattern&,
                         const PeerDeviceUpdateStatePattern&) = default;
};
ZUNDAR_DEBUG_RECORD(PeerDeviceUpdateStatePattern, replication_state, peer_disk_state, peer_client,
                    resync_suspended)

void hash_append(Hasher& h, const ResourceUpdateStatePattern& p);
void hash_append(Hasher& h, const DeviceUpdateStatePattern& p);
void hash_append(Hasher& h, const ConnectionUpdateStatePattern& p);
void hash_append(Hasher& h, const PeerDeviceUpdateStatePattern& p);

// A table, or an array of exactly as many values as the record has fields.
// Another value fails with an invalid-type error that expects "struct
// ResourceUpdateStatePattern" (and so on).
ResourceUpdateStatePattern read_resource_update_state_pattern(const config::Value& v);
DeviceUpdateStatePattern read_device_update_state_pattern(const config::Value& v);
ConnectionUpdateStatePattern read_connection_update_state_pattern(const config::Value& v);
PeerDeviceUpdateStatePattern read_peerdevice_update_state_pattern(const config::Value& v);

bool matches(const ResourceUpdateState& self,
             const std::optional<ResourceUpdateStatePattern>& pattern) noexcept;
bool matches(const DeviceUpdateState& self,
             const std::optional<DeviceUpdateStatePattern>& pattern) noexcept;
bool matches(const ConnectionUpdateState& self,
             const std::optional<ConnectionUpdateStatePattern>& pattern) noexcept;
bool matches(const PeerDeviceUpdateState& self,
             const std::optional<PeerDeviceUpdateStatePattern>& pattern) noexcept;

// ---------------------------------------------------------------------------
// Update pattern records: what one handler rule asks of an update of its
// kind. Built only from rules, never read from text. No condition ever
// falls on the resource snapshot that the update carries.

struct ResourcePluginUpdatePattern {
  Pattern<EventType> event_type;
  Pattern<std::string> resource_name;
  std::optional<ResourceUpdateStatePattern> old;
  std::optional<ResourceUpdateStatePattern> new_;
};

struct DevicePluginUpdatePattern {
  Pattern<EventType> event_type;
  Pattern<std::string> resource_name;
  Pattern<std::int32_t> volume;
  std::optional<DeviceUpdateStatePattern> old;
  std::optional<DeviceUpdateStatePattern> new_;
};

struct ConnectionPluginUpdatePattern {
  Pattern<EventType> event_type;
  Pattern<std::string> resource_name;
  Pattern<std::int32_t> peer_node_id;
  std::optional<ConnectionUpdateStatePattern> old;
  std::optional<ConnectionUpdateStatePattern> new_;
};

struct PeerDevicePluginUpdatePattern {
  Pattern<EventType> event_type;
  Pattern<std::string> resource_name;
  Pattern<std::int32_t> volume;
  Pattern<std::int32_t> peer_node_id;
  std::optional<PeerDeviceUpdateStatePattern> old;
  std::optional<PeerDeviceUpdateStatePattern> new_;
};

// In the order event type, resource name, volume, peer node id, old state,
// new state, stopping at the first field that does not match.
bool matches(const ResourcePluginUpdate& self,
             const std::optional<ResourcePluginUpdatePattern>& pattern) noexcept;
bool matches(const DevicePluginUpdate& self,
             const std::optional<DevicePluginUpdatePattern>& pattern) noexcept;
bool matches(const ConnectionPluginUpdate& self,
             const std::optional<ConnectionPluginUpdatePattern>& pattern) noexcept;
bool matches(const PeerDevicePluginUpdate& self,
             const std::optional<PeerDevicePluginUpdatePattern>& pattern) noexcept;

}  // namespace zundar::velk
