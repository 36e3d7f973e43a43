// The handler environment: the VELK_* variables that a handler command gets
// for an update. Values are display forms: enumeration names, "true" or
// "false", decimal numbers, the backing device's path or "none".

#include <fmt/format.h>

#include "model/velk.hpp"

namespace zundar::velk {

namespace {

std::string text(bool b) { return b ? "true" : "false"; }
std::string text(std::int32_t n) { return fmt::format("{}", n); }
std::string text(std::string_view s) { return std::string(s); }

// The minor number and backing disk of this node's device of `volume`, when
// the snapshot holds one, under both the plain and the volume-suffixed names.
void add_local_device(EnvMap& env, const Resource& snapshot, std::int32_t volume) {
  const Device* d = snapshot.get_device(volume);
  if (!d) return;
  env["VELK_MINOR"] = text(d->minor);
  env[fmt::format("VELK_MINOR_{}", volume)] = text(d->minor);
  env["VELK_BACKING_DEV"] = text(d->backing_dev.display());
  env[fmt::format("VELK_BACKING_DEV_{}", volume)] = text(d->backing_dev.display());
}

}  // namespace

EnvMap ResourcePluginUpdate::get_env() const {
  return {
      {"VELK_RES_NAME", resource_name},
      {"VELK_OLD_ROLE", text(old.role.name())},
      {"VELK_NEW_ROLE", text(new_.role.name())},
      {"VELK_OLD_MAY_PROMOTE", text(old.may_promote)},
      {"VELK_NEW_MAY_PROMOTE", text(new_.may_promote)},
  };
}

EnvMap DevicePluginUpdate::get_env() const {
  EnvMap env{
      {"VELK_RES_NAME", resource_name},
      {"VELK_VOLUME", text(volume)},
      {"VELK_OLD_DISK_STATE", text(old.disk_state.name())},
      {"VELK_NEW_DISK_STATE", text(new_.disk_state.name())},
      {"VELK_OLD_CLIENT", text(old.client)},
      {"VELK_NEW_CLIENT", text(new_.client)},
      {"VELK_OLD_QUORUM", text(old.quorum)},
      {"VELK_NEW_QUORUM", text(new_.quorum)},
  };
  add_local_device(env, resource, volume);
  return env;
}

EnvMap PeerDevicePluginUpdate::get_env() const {
  EnvMap env{
      {"VELK_RES_NAME", resource_name},
      {"VELK_PEER_NODE_ID", text(peer_node_id)},
      {"VELK_OLD_PEER_REPLICATION_STATE", text(old.replication_state.name())},
      {"VELK_NEW_PEER_REPLICATION_STATE", text(new_.replication_state.name())},
      {"VELK_OLD_PEER_DISK_STATE", text(old.peer_disk_state.name())},
      {"VELK_NEW_PEER_DISK_STATE", text(new_.peer_disk_state.name())},
      {"VELK_OLD_PEER_CLIENT", text(old.peer_client)},
      {"VELK_NEW_PEER_CLIENT", text(new_.peer_client)},
      {"VELK_OLD_PEER_RESYNC_SUSPENDED", text(old.resync_suspended)},
      {"VELK_NEW_PEER_RESYNC_SUSPENDED", text(new_.resync_suspended)},
  };
  add_local_device(env, resource, volume);
  return env;
}

EnvMap ConnectionPluginUpdate::get_env() const {
  return {
      {"VELK_RES_NAME", resource_name},
      {"VELK_PEER_NODE_ID", text(peer_node_id)},
      {"VELK_CSTATE", text(new_.connection_state.name())},
      {"VELK_OLD_CONN_NAME", old.conn_name},
      {"VELK_NEW_CONN_NAME", new_.conn_name},
      {"VELK_OLD_CONN_STATE", text(old.connection_state.name())},
      {"VELK_NEW_CONN_STATE", text(new_.connection_state.name())},
      {"VELK_OLD_PEER_ROLE", text(old.peer_role.name())},
      {"VELK_NEW_PEER_ROLE", text(new_.peer_role.name())},
  };
}

}  // namespace zundar::velk
