// Change detection: every object event is merged into the model here, and
// the same step decides whether the plugins of type Change hear of it. An
// update follows when the object's watched subset changes, when the object
// is seen for the first time, and when a stored object (or the resource) is
// destroyed. Counters and the other unwatched fields merge silently.

#include "model/velk.hpp"

namespace zundar::velk {

std::optional<PluginUpdate> Resource::get_resource_update(EventType et, const Resource& r) {
  const auto new_state = ResourceUpdateState::of(r);
  const auto old_state = ResourceUpdateState::of(*this);
  // A destroy leaves the resource as it stands; the core removes it after
  // the plugins have seen it.
  if (et != EventType::Destroy) update(r);
  if (old_state == new_state && et != EventType::Destroy) return std::nullopt;
  return ResourcePluginUpdate{et, name, old_state, new_state, *this};
}

std::optional<PluginUpdate> Resource::get_device_update(EventType et, Device d) {
  const auto new_state = DeviceUpdateState::of(d);
  const std::int32_t volume = d.volume;
  DeviceUpdateState old_state;  // the default for a device not stored yet
  bool report = et != EventType::Destroy;
  if (const Device* stored = get_device(volume)) {
    old_state = DeviceUpdateState::of(*stored);
    report = old_state != new_state || et == EventType::Destroy;
  }
  update_or_delete_device(et, std::move(d));
  if (!report) return std::nullopt;
  return DevicePluginUpdate{et, name, volume, old_state, new_state, *this};
}

std::optional<PluginUpdate> Resource::get_peerdevice_update(EventType et, PeerDevice pd) {
  const auto new_state = PeerDeviceUpdateState::of(pd);
  const std::int32_t volume = pd.volume;
  const std::int32_t peer_node_id = pd.peer_node_id;
  PeerDeviceUpdateState old_state;
  bool report = et != EventType::Destroy;
  if (const PeerDevice* stored = get_peerdevice(peer_node_id, volume)) {
    old_state = PeerDeviceUpdateState::of(*stored);
    report = old_state != new_state || et == EventType::Destroy;
  }
  update_or_delete_peerdevice(et, std::move(pd));
  if (!report) return std::nullopt;
  return PeerDevicePluginUpdate{et, name, volume, peer_node_id, old_state, new_state, *this};
}

std::optional<PluginUpdate> Resource::get_connection_update(EventType et, Connection c) {
  const auto new_state = ConnectionUpdateState::of(c);
  const std::int32_t peer_node_id = c.peer_node_id;
  ConnectionUpdateState old_state;
  bool report = et != EventType::Destroy;
  if (Connection* stored = get_connection_mut(peer_node_id)) {
    old_state = ConnectionUpdateState::of(*stored);
    report = old_state != new_state || et == EventType::Destroy;
    // A connection line carries no peer devices or paths: keep the ones
    // gathered so far (the stored record is replaced or deleted right after,
    // so they can be moved rather than copied).
    c.peerdevices = std::move(stored->peerdevices);
    c.paths = std::move(stored->paths);
  }
  update_or_delete_connection(et, std::move(c));
  if (!report) return std::nullopt;
  return ConnectionPluginUpdate{et, name, peer_node_id, old_state, new_state, *this};
}

std::optional<PluginUpdate> Resource::get_path_update(EventType et, Path p) {
  update_or_delete_path(et, std::move(p));
  return std::nullopt;
}

std::vector<PluginUpdate> Resource::to_plugin_updates() const {
  std::vector<PluginUpdate> out;
  Resource scratch = with_name(name);
  out.emplace_back(ResourcePluginUpdate{EventType::Exists, name, {}, {}, scratch});
  for (const Device& d : devices) {
    if (auto u = scratch.get_device_update(EventType::Exists, d)) out.push_back(std::move(*u));
  }
  for (const Connection& c : connections) {
    // The connection comes whole, peer devices and paths included, so the
    // path and peer-device merges that follow find them stored already and
    // yield nothing.
    if (auto u = scratch.get_connection_update(EventType::Exists, c)) {
      out.push_back(std::move(*u));
    }
    for (const Path& p : c.paths) scratch.get_path_update(EventType::Exists, p);
    for (const PeerDevice& pd : c.peerdevices) {
      if (auto u = scratch.get_peerdevice_update(EventType::Exists, pd)) {
        out.push_back(std::move(*u));
      }
    }
  }
  if (auto u = scratch.get_resource_update(EventType::Change, *this)) {
    out.push_back(std::move(*u));
  }
  return out;
}

// ---------------------------------------------------------------------------
// PluginUpdate

namespace {
constexpr std::array<std::string_view, 5> variant_names{"Resource", "Device", "PeerDevice",
                                                        "Connection", "ResourceOnly"};
}

std::string_view PluginUpdate::variant_name() const noexcept {
  return variant_names[value_.index()];
}

std::string PluginUpdate::get_name() const {
  return std::visit(
      [](const auto& u) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, ResourceOnly>) {
          return u.resource.name;
        } else {
          return u.resource_name;
        }
      },
      value_);
}

bool PluginUpdate::has_name(std::string_view name) const {
  return std::visit(
      [name](const auto& u) {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, ResourceOnly>) {
          return u.resource.name == name;
        } else {
          return u.resource_name == name;
        }
      },
      value_);
}

EventType PluginUpdate::event_type() const {
  return std::visit([](const auto& u) { return u.event_type; }, value_);
}

bool PluginUpdate::has_type(EventType et) const { return event_type() == et; }

const Resource& PluginUpdate::resource() const {
  return std::visit([](const auto& u) -> const Resource& { return u.resource; }, value_);
}

Resource PluginUpdate::get_resource() const { return resource(); }

EnvMap PluginUpdate::get_env() const {
  return std::visit(
      [](const auto& u) {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, ResourceOnly>) {
          return EnvMap{};
        } else {
          return u.get_env();
        }
      },
      value_);
}

// The update records write their `new_` member under its proper name.
void debug_fmt(debug::Writer& w, const ResourcePluginUpdate& v) {
  w.record("ResourcePluginUpdate")
      .field("event_type", v.event_type)
      .field("resource_name", v.resource_name)
      .field("old", v.old)
      .field("new", v.new_)
      .field("resource", v.resource)
      .finish();
}

void debug_fmt(debug::Writer& w, const DevicePluginUpdate& v) {
  w.record("DevicePluginUpdate")
      .field("event_type", v.event_type)
      .field("resource_name", v.resource_name)
      .field("volume", v.volume)
      .field("old", v.old)
      .field("new", v.new_)
      .field("resource", v.resource)
      .finish();
}

void debug_fmt(debug::Writer& w, const PeerDevicePluginUpdate& v) {
  w.record("PeerDevicePluginUpdate")
      .field("event_type", v.event_type)
      .field("resource_name", v.resource_name)
      .field("volume", v.volume)
      .field("peer_node_id", v.peer_node_id)
      .field("old", v.old)
      .field("new", v.new_)
      .field("resource", v.resource)
      .finish();
}

void debug_fmt(debug::Writer& w, const ConnectionPluginUpdate& v) {
  w.record("ConnectionPluginUpdate")
      .field("event_type", v.event_type)
      .field("resource_name", v.resource_name)
      .field("peer_node_id", v.peer_node_id)
      .field("old", v.old)
      .field("new", v.new_)
      .field("resource", v.resource)
      .finish();
}

void debug_fmt(debug::Writer& w, const PluginUpdate& v) {
  auto t = w.tuple(v.variant_name());
  std::visit(
      [&t](const auto& u) {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, PluginUpdate::ResourceOnly>) {
          t.element(u.event_type).element(u.resource);
        } else {
          t.element(u);
        }
      },
      v.value());
  t.finish();
}

}  // namespace zundar::velk
