/*
 * Turns a parsed TOML value into the handler plugin's rule lists and gives those types their debug
 * text, hashing and working form. Reading runs from read_umh_config down to one reader per rule
 * kind; these share read_rule, which takes the pattern keys first and the common keys second.
 * Absent keys leave a field at its default, except `command`, which a rule must have. The
 * into_pair overloads then take a finished rule apart into its common part and an update pattern.
 */
#include "config/umh_config.hpp"

#include <array>
#include <string_view>

#include "toml/reader.hpp"

namespace zundar::plugin::umh {

using config::Value;

// ---------------------------------------------------------------------------
// Diagnostic text: `common` stays a record of its own, `new_` shows as `new`.

void debug_fmt(debug::Writer& w, const ResourceRule& r) {
  // The labels are written out by hand, so a field added to the struct stays out of the debug text
  // until it is added to this chain too.
  w.record("ResourceRule")
      .field("common", r.common)
      .field("event_type", r.event_type)
      .field("resource_name", r.resource_name)
      .field("old", r.old)
      .field("new", r.new_)
      .finish();
}

void debug_fmt(debug::Writer& w, const DeviceRule& r) {
  w.record("DeviceRule")
      .field("common", r.common)
      .field("event_type", r.event_type)
      .field("resource_name", r.resource_name)
      .field("volume", r.volume)
      .field("old", r.old)
      .field("new", r.new_)
      .finish();
}

void debug_fmt(debug::Writer& w, const PeerDeviceRule& r) {
  w.record("PeerDeviceRule")
      .field("common", r.common)
      .field("event_type", r.event_type)
      .field("resource_name", r.resource_name)
      .field("volume", r.volume)
      .field("peer_node_id", r.peer_node_id)
      .field("old", r.old)
      .field("new", r.new_)
      .finish();
}

void debug_fmt(debug::Writer& w, const ConnectionRule& r) {
  w.record("ConnectionRule")
      .field("common", r.common)
      .field("event_type", r.event_type)
      .field("resource_name", r.resource_name)
      .field("peer_node_id", r.peer_node_id)
      .field("old", r.old)
      .field("new", r.new_)
      .finish();
}

// ---------------------------------------------------------------------------
// Hashing: the fields in declaration order, as equality compares them.

void hash_append(Hasher& h, const CommonRule& r) {
  using zundar::hash_append;
  // Equal rules must give equal hashes, so only fields that the defaulted operator== compares may
  // go in here. A new member left out would keep that rule but make more values collide.
  hash_append(h, r.command);
  hash_append(h, r.name);
  // The map is sorted by name, so the order in the configuration does not reach the hash: B=1, A=2
  // and A=2, B=1 hash alike.
  hash_append(h, r.env);
}

void hash_append(Hasher& h, const ResourceRule& r) {
  using zundar::hash_append;
  // The using-declaration hides this namespace's overloads from ordinary lookup. The one for
  // CommonRule is still found through its argument's type, which works as long as type and
  // overload live in the same namespace.
  hash_append(h, r.common);
  hash_append(h, r.event_type);
  hash_append(h, r.resource_name);
  hash_append(h, r.old);
  hash_append(h, r.new_);
}

void hash_append(Hasher& h, const DeviceRule& r) {
  using zundar::hash_append;
  hash_append(h, r.common);
  hash_append(h, r.event_type);
  hash_append(h, r.resource_name);
  hash_append(h, r.volume);
  hash_append(h, r.old);
  hash_append(h, r.new_);
}

void hash_append(Hasher& h, const PeerDeviceRule& r) {
  using zundar::hash_append;
  hash_append(h, r.common);
  hash_append(h, r.event_type);
  hash_append(h, r.resource_name);
  hash_append(h, r.volume);
  hash_append(h, r.peer_node_id);
  hash_append(h, r.old);
  hash_append(h, r.new_);
}

void hash_append(Hasher& h, const ConnectionRule& r) {
  using zundar::hash_append;
  hash_append(h, r.common);
  hash_append(h, r.event_type);
  hash_append(h, r.resource_name);
  hash_append(h, r.peer_node_id);
  hash_append(h, r.old);
  hash_append(h, r.new_);
}

void hash_append(Hasher& h, const UMHConfig& c) {
  using zundar::hash_append;
  hash_append(h, c.resource);
  hash_append(h, c.device);
  hash_append(h, c.peerdevice);
  hash_append(h, c.connection);
  // Two entries that differ only in `id` are unequal, and hashing it lets their hashes differ as
  // well.
  hash_append(h, c.id);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Keys and values lie in two parallel vectors, keys[i] belonging to items[i]. A name that came
// twice would keep its later value, and an empty table gives an empty map.
std::map<std::string, std::string> read_env(const Value& v) {
  if (!v.is_table()) config::invalid_type(v, "a map");
  std::map<std::string, std::string> env;
  for (size_t i = 0; i < v.keys.size(); ++i) env[v.keys[i]] = config::read_string(v.items[i]);
  return env;
}

// The common keys of a rule table; every other key is left to the rule.
CommonRule read_common_rule(const Value& v) {
  CommonRule c;
  // A flag is needed because an empty command string looks the same as one never set: `command =
  // ""` passes the check below, a table without the key does not. Missing `name` and `env` simply
  // stay empty.
  bool has_command = false;
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const std::string& key = v.keys[i];
    if (key == "command") {
      c.command = config::read_string(v.items[i]);
      has_command = true;
    } else if (key == "name") {
      c.name = config::read_string(v.items[i]);
    } else if (key == "env") {
      c.env = read_env(v.items[i]);
    }
  }
  if (!has_command) config::fail_at(v, "missing field `command`");
  return c;
}

// One pass over the table reads the rule's own pattern keys as they come
// (`pattern_key` answers whether it took the key); the common part is read
// afterwards from the keys the rule left.
template <class Rule, class F>
Rule read_rule(const Value& v, std::string_view record, F&& pattern_key) {
  // This check covers read_common_rule too, which walks the keys without testing the type itself.
  if (!v.is_table()) config::invalid_type(v, record);
  Rule rule;
  // Patterns are read before the common part, so a rule with both a malformed `old` and no
  // `command` reports the malformed `old`.
  for (size_t i = 0; i < v.keys.size(); ++i) pattern_key(rule, v.keys[i], v.items[i]);
  // This walks the whole table a second time and picks out its three keys. A key known to neither
  // pass is skipped without an error.
  rule.common = read_common_rule(v);
  return rule;
}

using matchable::read_basic_pattern;

// The keys that every rule kind has.
template <class Rule>
bool read_shared_key(Rule& rule, std::string_view key, const Value& x) {
  // Keys are spelt with hyphens in the configuration and with underscores in the struct;
  // `event_type` written there would match nothing and be ignored.
  if (key == "event-type") {
    rule.event_type = read_basic_pattern<velk::EventType>(x);
  } else if (key == "resource-name") {
    rule.resource_name = read_basic_pattern<std::string>(x);
  } else {
    // False tells the calling lambda to go on and try the keys of its own rule kind.
    return false;
  }
  return true;
}

}  // namespace

ResourceRule read_resource_rule(const Value& v) {
  return read_rule<ResourceRule>(v, "struct ResourceRule",
                                 [](ResourceRule& r, std::string_view key, const Value& x) {
                                   if (read_shared_key(r, key, x)) return;
                                   // The state patterns are read here and not in read_shared_key
                                   // because each rule kind has its own state type and reader.
                                   if (key == "old")
                                     r.old = velk::read_resource_update_state_pattern(x);
                                   if (key == "new")
                                     r.new_ = velk::read_resource_update_state_pattern(x);
                                 });
}

DeviceRule read_device_rule(const Value& v) {
  return read_rule<DeviceRule>(v, "struct DeviceRule",
                               [](DeviceRule& r, std::string_view key, const Value& x) {
                                 if (read_shared_key(r, key, x)) return;
                                 if (key == "volume")
                                   r.volume = read_basic_pattern<std::int32_t>(x);
                                 if (key == "old")
                                   r.old = velk::read_device_update_state_pattern(x);
                                 if (key == "new")
                                   r.new_ = velk::read_device_update_state_pattern(x);
                               });
}

PeerDeviceRule read_peerdevice_rule(const Value& v) {
  return read_rule<PeerDeviceRule>(v, "struct PeerDeviceRule",
                                   [](PeerDeviceRule& r, std::string_view key, const Value& x) {
                                     if (read_shared_key(r, key, x)) return;
                                     // `volume` and `peer-node-id` are independent: giving just
                                     // one leaves the other pattern at its default.
                                     if (key == "volume")
                                       r.volume = read_basic_pattern<std::int32_t>(x);
                                     if (key == "peer-node-id")
                                       r.peer_node_id = read_basic_pattern<std::int32_t>(x);
                                     if (key == "old")
                                       r.old = velk::read_peerdevice_update_state_pattern(x);
                                     if (key == "new")
                                       r.new_ = velk::read_peerdevice_update_state_pattern(x);
                                   });
}

ConnectionRule read_connection_rule(const Value& v) {
  return read_rule<ConnectionRule>(v, "struct ConnectionRule",
                                   [](ConnectionRule& r, std::string_view key, const Value& x) {
                                     if (read_shared_key(r, key, x)) return;
                                     if (key == "peer-node-id")
                                       r.peer_node_id = read_basic_pattern<std::int32_t>(x);
                                     if (key == "old")
                                       r.old = velk::read_connection_update_state_pattern(x);
                                     if (key == "new")
                                       r.new_ = velk::read_connection_update_state_pattern(x);
                                   });
}

UMHConfig read_umh_config(const Value& v) {
  // The order is part of the format: in the positional form fields[i] names the value items[i], so
  // swapping two names here would send lists to the wrong rule reader.
  static constexpr std::array<std::string_view, 5> fields{"resource", "device", "peerdevice",
                                                          "connection", "id"};
  config::RecordReader r(v, "struct UMHConfig", fields, true);
  UMHConfig c;
  auto read_key = [&](std::string_view key, const Value& x) {
    // At most one of these tests holds for a key, and an unknown key sets nothing. The function
    // passed to read_list decides which rule kind the elements become.
    if (key == "resource") c.resource = config::read_list(x, read_resource_rule);
    if (key == "device") c.device = config::read_list(x, read_device_rule);
    if (key == "peerdevice") c.peerdevice = config::read_list(x, read_peerdevice_rule);
    if (key == "connection") c.connection = config::read_list(x, read_connection_rule);
    if (key == "id") c.id = config::read_string(x);
  };
  // Keys in the order they come, as for the rules; positions in field order.
  if (r.is_positional()) {
    // Both bounds count. With two values only `resource` and `device` are set and the other three
    // fields keep their defaults; with more than five, the loop stops before running past the
    // names.
    for (size_t i = 0; i < fields.size() && i < v.items.size(); ++i)
      read_key(fields[i], v.items[i]);
  } else {
    // Following the table's own order means that, of two malformed lists, the one written first is
    // reported.
    for (size_t i = 0; i < v.keys.size(); ++i) read_key(v.keys[i], v.items[i]);
  }
  r.finish();
  return c;
}

// ---------------------------------------------------------------------------
// Rules into pairs: the common part and the patterns move over unchanged.

ResourceRulePair into_pair(ResourceRule rule) {
  // The rule is taken by value, so a caller can move it in and its strings and patterns are not
  // copied. The pattern is filled by position, and `old` and `new_` share a type: swapping them
  // would still compile.
  return {std::move(rule.common), velk::ResourcePluginUpdatePattern{
                                      std::move(rule.event_type), std::move(rule.resource_name),
                                      std::move(rule.old), std::move(rule.new_)}};
}

DeviceRulePair into_pair(DeviceRule rule) {
  return {std::move(rule.common),
          velk::DevicePluginUpdatePattern{std::move(rule.event_type), std::move(rule.resource_name),
                                          std::move(rule.volume), std::move(rule.old),
                                          std::move(rule.new_)}};
}

PeerDeviceRulePair into_pair(PeerDeviceRule rule) {
  // `volume` and `peer_node_id` are both integer patterns side by side, so the compiler would not
  // notice them exchanged; keep this order in step with the members of the pattern type.
  return {std::move(rule.common),
          velk::PeerDevicePluginUpdatePattern{
              std::move(rule.event_type), std::move(rule.resource_name), std::move(rule.volume),
              std::move(rule.peer_node_id), std::move(rule.old), std::move(rule.new_)}};
}

ConnectionRulePair into_pair(ConnectionRule rule) {
  // A connection has no volume, so the peer node id comes third, where a device rule has its
  // volume.
  return {std::move(rule.common),
          velk::ConnectionPluginUpdatePattern{
              std::move(rule.event_type), std::move(rule.resource_name),
              std::move(rule.peer_node_id), std::move(rule.old), std::move(rule.new_)}};
}

}  // namespace zundar::plugin::umh
