// The handler plugin's configuration: one `[[umh]]` entry with its four rule
// lists. A rule names the command to run and, beside it, the patterns an
// update of its kind must match; the plugin works on each rule as a pair of
// its common part and an update pattern (`into_pair`).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/velk_pattern.hpp"
#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
struct Value;
}

namespace zundar::plugin::umh {

// What every rule has, written in the rule's own table beside its patterns.
struct CommonRule {
  std::string command;  // run through the shell
  std::string name;     // shown when the rule matches
  // Added to the handler's environment; kept in name order.
  std::map<std::string, std::string> env;

  friend bool operator==(const CommonRule&, const CommonRule&) = default;
};
ZUNDAR_DEBUG_RECORD(CommonRule, command, name, env)

struct ResourceRule {
  CommonRule common;
  velk::Pattern<velk::EventType> event_type;
  velk::Pattern<std::string> resource_name;
  std::optional<velk::ResourceUpdateStatePattern> old;
  std::optional<velk::ResourceUpdateStatePattern> new_;  // `new`

  friend bool operator==(const ResourceRule&, const ResourceRule&) = default;
};

struct DeviceRule {
  CommonRule common;
  velk::Pattern<velk::EventType> event_type;
  velk::Pattern<std::string> resource_name;
  velk::Pattern<std::int32_t> volume;
  std::optional<velk::DeviceUpdateStatePattern> old;
  std::optional<velk::DeviceUpdateStatePattern> new_;

  friend bool operator==(const DeviceRule&, const DeviceRule&) = default;
};

struct PeerDeviceRule {
  CommonRule common;
  velk::Pattern<velk::EventType> event_type;
  velk::Pattern<std::string> resource_name;
  velk::Pattern<std::int32_t> volume;
  velk::Pattern<std::int32_t> peer_node_id;
  std::optional<velk::PeerDeviceUpdateStatePattern> old;
  std::optional<velk::PeerDeviceUpdateStatePattern> new_;

  friend bool operator==(const PeerDeviceRule&, const PeerDeviceRule&) = default;
};

struct ConnectionRule {
  CommonRule common;
  velk::Pattern<velk::EventType> event_type;
  velk::Pattern<std::string> resource_name;
  velk::Pattern<std::int32_t> peer_node_id;
  std::optional<velk::ConnectionUpdateStatePattern> old;
  std::optional<velk::ConnectionUpdateStatePattern> new_;

  friend bool operator==(const ConnectionRule&, const ConnectionRule&) = default;
};

void debug_fmt(debug::Writer& w, const ResourceRule& r);
void debug_fmt(debug::Writer& w, const DeviceRule& r);
void debug_fmt(debug::Writer& w, const PeerDeviceRule& r);
void debug_fmt(debug::Writer& w, const ConnectionRule& r);

// One handler plugin. Rules keep the order in which they are written; the
// order counts in comparison, so moving a rule replaces the plugin.
struct UMHConfig {
  std::vector<ResourceRule> resource;
  std::vector<DeviceRule> device;
  std::vector<PeerDeviceRule> peerdevice;
  std::vector<ConnectionRule> connection;
  // Has no effect; the plugin host warns about it. It still tells two
  // otherwise equal entries apart.
  std::optional<std::string> id;

  friend bool operator==(const UMHConfig&, const UMHConfig&) = default;
};
ZUNDAR_DEBUG_RECORD(UMHConfig, resource, device, peerdevice, connection, id)

void hash_append(Hasher& h, const CommonRule& r);
void hash_append(Hasher& h, const ResourceRule& r);
void hash_append(Hasher& h, const DeviceRule& r);
void hash_append(Hasher& h, const PeerDeviceRule& r);
void hash_append(Hasher& h, const ConnectionRule& r);
void hash_append(Hasher& h, const UMHConfig& c);

// A rule must be a table. Its pattern keys are read as they are met, then
// the common keys: without `command` the read fails with "missing field
// `command`". Keys of other rule kinds and misspelt keys are ignored.
ResourceRule read_resource_rule(const config::Value& v);
DeviceRule read_device_rule(const config::Value& v);
PeerDeviceRule read_peerdevice_rule(const config::Value& v);
ConnectionRule read_connection_rule(const config::Value& v);

// A table, or the positional form [resource, device, peerdevice,
// connection, id] in which every value may be left out from the end.
UMHConfig read_umh_config(const config::Value& v);

// A rule as the plugin runs it: its common part and an update pattern that
// is always present (with every field absent it matches every update of the
// rule's kind).
template <class Pattern>
using RulePair = std::pair<CommonRule, std::optional<Pattern>>;
using ResourceRulePair = RulePair<velk::ResourcePluginUpdatePattern>;
using DeviceRulePair = RulePair<velk::DevicePluginUpdatePattern>;
using PeerDeviceRulePair = RulePair<velk::PeerDevicePluginUpdatePattern>;
using ConnectionRulePair = RulePair<velk::ConnectionPluginUpdatePattern>;

ResourceRulePair into_pair(ResourceRule rule);
DeviceRulePair into_pair(DeviceRule rule);
PeerDeviceRulePair into_pair(PeerDeviceRule rule);
ConnectionRulePair into_pair(ConnectionRule rule);

}  // namespace zundar::plugin::umh

template <>
struct std::hash<zundar::plugin::umh::UMHConfig> {
  size_t operator()(const zundar::plugin::umh::UMHConfig& c) const { return zundar::hash_of(c); }
};
