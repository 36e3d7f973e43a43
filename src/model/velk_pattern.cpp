/*
 * Reads state patterns from config values, feeds them to a hasher, and tests watched states and
 * whole updates against patterns. Each reader builds an empty record and fills it through
 * read_field, so a key absent from a table leaves its field without a condition. The matches
 * overloads for updates test the update's own fields, then pass `old` and `new_` to the overloads
 * for states, which compare single values through matchable::matches. Nothing is kept between
 * calls, so a result depends on the arguments alone.
 */
#include "model/velk_pattern.hpp"

#include <array>
#include <string_view>

#include "toml/reader.hpp"

namespace zundar::velk {

using matchable::matches;

// ---------------------------------------------------------------------------
// Hashing: every field in declaration order.

void hash_append(Hasher& h, const ResourceUpdateStatePattern& p) {
  using zundar::hash_append;
  // The using-declaration is needed because the hash_append overloads of this namespace would
  // otherwise hide those of zundar from ordinary lookup.
  hash_append(h, p.role);
  hash_append(h, p.may_promote);
  hash_append(h, p.promotion_score);
}

// Equality of the record is defaulted and so covers each field. If a new field were left out here,
// equal records would still hash alike, but records differing in that field alone would collide.
void hash_append(Hasher& h, const DeviceUpdateStatePattern& p) {
  using zundar::hash_append;
  hash_append(h, p.disk_state);
  hash_append(h, p.client);
  hash_append(h, p.quorum);
  hash_append(h, p.size);
  hash_append(h, p.open);
}

void hash_append(Hasher& h, const ConnectionUpdateStatePattern& p) {
  using zundar::hash_append;
  hash_append(h, p.conn_name);
  hash_append(h, p.connection_state);
  hash_append(h, p.peer_role);
  hash_append(h, p.congested);
}

void hash_append(Hasher& h, const PeerDeviceUpdateStatePattern& p) {
  using zundar::hash_append;
  hash_append(h, p.replication_state);
  hash_append(h, p.peer_disk_state);
  hash_append(h, p.peer_client);
  hash_append(h, p.resync_suspended);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// One field: optional in the table form; in the positional form every field
// must be there, so a short array fails with "invalid length {}, expected
// struct ... with {} elements" at its first missing field.
template <class T>
void read_field(const config::RecordReader& r, std::string_view key, Pattern<T>& out) {
  // A null from get means the table has no such key, and `out` then stays as the caller built it,
  // which for the readers below is an empty pattern.
  const config::Value* v = r.is_positional() ? &r.require(key) : r.get(key);
  if (v) out = matchable::read_basic_pattern<T>(*v);
}

}  // namespace

ResourceUpdateStatePattern read_resource_update_state_pattern(const config::Value& v) {
  // The order must follow the struct's declaration, because the array form has no keys and is told
  // apart by position only.
  static constexpr std::array<std::string_view, 3> fields{"role", "may-promote", "promotion-score"};
  config::RecordReader r(v, "struct ResourceUpdateStatePattern", fields, true);
  ResourceUpdateStatePattern p;
  // Reading in the same order as the key list decides which field an error names: an array holding
  // a single value fills role and then fails at may-promote.
  read_field(r, "role", p.role);
  read_field(r, "may-promote", p.may_promote);
  read_field(r, "promotion-score", p.promotion_score);
  // This runs after the last read and before the return, so a failure here yields no record at all
  // instead of a half-checked one.
  r.finish();
  return p;
}

DeviceUpdateStatePattern read_device_update_state_pattern(const config::Value& v) {
  // Each key is spelled here and again in its read_field call; a renamed key has to change in both
  // places.
  static constexpr std::array<std::string_view, 5> fields{"disk-state", "client", "quorum", "size",
                                                          "open"};
  config::RecordReader r(v, "struct DeviceUpdateStatePattern", fields, true);
  DeviceUpdateStatePattern p;
  read_field(r, "disk-state", p.disk_state);
  read_field(r, "client", p.client);
  read_field(r, "quorum", p.quorum);
  // T is deduced from the record's member, so size is read as an unsigned 64-bit pattern and open
  // as a bool pattern. Changing a member's type in the header also changes how its value is read.
  read_field(r, "size", p.size);
  read_field(r, "open", p.open);
  r.finish();
  return p;
}

ConnectionUpdateStatePattern read_connection_update_state_pattern(const config::Value& v) {
  static constexpr std::array<std::string_view, 4> fields{"conn-name", "connection-state",
                                                          "peer-role", "congested"};
  config::RecordReader r(v, "struct ConnectionUpdateStatePattern", fields, true);
  ConnectionUpdateStatePattern p;
  read_field(r, "conn-name", p.conn_name);
  read_field(r, "connection-state", p.connection_state);
  read_field(r, "peer-role", p.peer_role);
  read_field(r, "congested", p.congested);
  r.finish();
  return p;
}

PeerDeviceUpdateStatePattern read_peerdevice_update_state_pattern(const config::Value& v) {
  static constexpr std::array<std::string_view, 4> fields{"replication-state", "peer-disk-state",
                                                          "peer-client", "resync-suspended"};
  config::RecordReader r(v, "struct PeerDeviceUpdateStatePattern", fields, true);
  PeerDeviceUpdateStatePattern p;
  read_field(r, "replication-state", p.replication_state);
  read_field(r, "peer-disk-state", p.peer_disk_state);
  read_field(r, "peer-client", p.peer_client);
  read_field(r, "resync-suspended", p.resync_suspended);
  r.finish();
  return p;
}

// ---------------------------------------------------------------------------
// Matching: && stops at the first field that does not match.

bool matches(const ResourceUpdateState& self,
             const std::optional<ResourceUpdateStatePattern>& pattern) noexcept {
  // An absent record accepts the state at once. A record that is present but has only empty fields
  // gives the same answer after going through them.
  if (!pattern) return true;
  const auto& p = *pattern;
  return matches(self.role, p.role) && matches(self.may_promote, p.may_promote) &&
         matches(self.promotion_score, p.promotion_score);
}

// These functions are noexcept, so an exception escaping from a value comparison would end the
// program through std::terminate and not reach the caller.
bool matches(const DeviceUpdateState& self,
             const std::optional<DeviceUpdateStatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  return matches(self.disk_state, p.disk_state) && matches(self.client, p.client) &&
         matches(self.quorum, p.quorum) && matches(self.size, p.size) && matches(self.open, p.open);
}

bool matches(const ConnectionUpdateState& self,
             const std::optional<ConnectionUpdateStatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  return matches(self.conn_name, p.conn_name) &&
         matches(self.connection_state, p.connection_state) &&
         matches(self.peer_role, p.peer_role) && matches(self.congested, p.congested);
}

bool matches(const PeerDeviceUpdateState& self,
             const std::optional<PeerDeviceUpdateStatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  return matches(self.replication_state, p.replication_state) &&
         matches(self.peer_disk_state, p.peer_disk_state) &&
         matches(self.peer_client, p.peer_client) &&
         matches(self.resync_suspended, p.resync_suspended);
}

bool matches(const ResourcePluginUpdate& self,
             const std::optional<ResourcePluginUpdatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  // Both states must match, so a rule that sets `old` and `new_` describes a transition. With only
  // `new_` asking for may_promote true, an update also matches when may_promote was true before
  // and just promotion_score changed.
  return matches(self.event_type, p.event_type) && matches(self.resource_name, p.resource_name) &&
         matches(self.old, p.old) && matches(self.new_, p.new_);
}

bool matches(const DevicePluginUpdate& self,
             const std::optional<DevicePluginUpdatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  // For a device seen for the first time, `old` holds a default-constructed state, so an `old`
  // pattern is tested against those defaults and not skipped.
  return matches(self.event_type, p.event_type) && matches(self.resource_name, p.resource_name) &&
         matches(self.volume, p.volume) && matches(self.old, p.old) && matches(self.new_, p.new_);
}

bool matches(const ConnectionPluginUpdate& self,
             const std::optional<ConnectionPluginUpdatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  // A connection is told apart by its peer node alone, so there is no volume to test here.
  return matches(self.event_type, p.event_type) && matches(self.resource_name, p.resource_name) &&
         matches(self.peer_node_id, p.peer_node_id) && matches(self.old, p.old) &&
         matches(self.new_, p.new_);
}

bool matches(const PeerDevicePluginUpdate& self,
             const std::optional<PeerDevicePluginUpdatePattern>& pattern) noexcept {
  if (!pattern) return true;
  const auto& p = *pattern;
  // A peer device needs both numbers to be identified: a rule that gives only the volume covers
  // that volume on every peer.
  return matches(self.event_type, p.event_type) && matches(self.resource_name, p.resource_name) &&
         matches(self.volume, p.volume) && matches(self.peer_node_id, p.peer_node_id) &&
         matches(self.old, p.old) && matches(self.new_, p.new_);
}

}  // namespace zundar::velk
