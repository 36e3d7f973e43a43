#include "main/core.hpp"

#include <algorithm>

#include "util/wait_timeout_interruptible.hpp"

namespace zundar {

using plugin::PluginType;
using plugin::SharedUpdate;
using velk::EventType;

void ControlRequests::request_stop() {
  if (stop_taken_.exchange(true)) return;
  // The abort comes before the flag: once the core or the service main sees
  // the stop, every plugin sees it too, so nothing starts after that.
  if (on_stop_) on_stop_();
  stop_.store(true);
  tx_.send(events::EventUpdate(events::EventUpdate::Stop{}));
}

void ControlRequests::request_reload() {
  if (reload_.exchange(true)) return;
  try {
    tx_.send(events::EventUpdate(events::EventUpdate::Reload{}));
  } catch (const Error&) {
    reload_.store(false);
    throw;
  }
}

void debug_fmt(debug::Writer& w, CoreExit e) {
  static constexpr std::string_view names[] = {"Stop", "Reload", "Flush"};
  w.raw(names[static_cast<int>(e)]);
}

velk::Resource& Core::get_or_create_resource(const std::string& name) {
  auto it = resources.find(name);
  if (it == resources.end()) {
    it = resources.emplace(name, velk::Resource::with_name(name)).first;
  }
  return it->second;
}

// Sends `up` (when present) to the Change plugins, then the whole resource
// to the Event plugins; one shared object per message, whatever the number
// of plugins. A failed send fails the call with the channel's error.
void Core::send_updates_(std::optional<velk::PluginUpdate> up, const velk::Resource& res,
                         EventType et, const plugin::PluginMap& started, bool only_new) {
  auto receives = [&](const plugin::PluginStarted& p, PluginType type) {
    return p.ptype == type && (!only_new || p.new_);
  };
  auto serve = [&](PluginType type, const SharedUpdate& shared) {
    for (const auto& [cfg, p] : started) {
      if (receives(p, type)) p.tx.send(shared);
    }
  };
  if (up) serve(PluginType::Change, std::make_shared<const velk::PluginUpdate>(std::move(*up)));
  // The snapshot copies the whole resource: only worth it for a receiver.
  const bool event_receiver = std::any_of(started.begin(), started.end(), [&](const auto& entry) {
    return receives(entry.second, PluginType::Event);
  });
  if (event_receiver) {
    serve(PluginType::Event,
          std::make_shared<const velk::PluginUpdate>(velk::PluginUpdate::ResourceOnly{et, res}));
  }
}

CoreExit Core::run(Receiver<events::EventUpdate>& e2rx, const plugin::PluginMap& started,
                   const std::function<bool()>& stopping) {
  const auto stop_asked = [&] { return stopping && stopping(); };
  // A plugin may leave at the stop (the promoter does, at the abort): a
  // send that finds it gone then is the stop, not a failure.
  const auto gone_at_stop = [&] {
    return stop_asked() || wait_timeout_interruptible::is_aborted();
  };
  try {
    for (const auto& [name, res] : resources) {
      if (stop_asked()) return CoreExit::Stop;
      for (auto& up : res.to_plugin_updates()) {
        velk::Resource snapshot = up.get_resource();
        send_updates_(std::move(up), snapshot, EventType::Exists, started, true);
      }
    }
  } catch (const Error&) {
    if (gone_at_stop()) return CoreExit::Stop;
    throw;
  }

  using events::EventUpdate;
  // Lines come grouped by resource, so the resource of the previous event is
  // kept at hand rather than looked up again. The map's entries do not move
  // while it grows; the only erase below forgets the kept one first.
  velk::Resource* last = nullptr;
  std::string last_name;
  auto resource = [&](const std::string& name) -> velk::Resource& {
    if (last == nullptr || last_name != name) {
      last = &get_or_create_resource(name);
      last_name = name;
    }
    return *last;
  };
  // A device, peer-device, connection or path event: merged into its
  // resource (created when missing); the Event plugins see it as Change.
  auto object_event = [&](const std::string& name, auto merge) {
    auto& r = resource(name);
    send_updates_(merge(r), r, EventType::Change, started, false);
  };
  for (;;) {
    std::optional<EventUpdate> msg = e2rx.recv();
    if (!msg) return CoreExit::Stop;
    // Once the stop is asked, what still waits in the channel is dropped:
    // the stop does not wait for a dump to be handed out first.
    if (stop_asked()) return CoreExit::Stop;
    std::optional<CoreExit> exit;
    try {
      std::visit(
          [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, EventUpdate::Resource>) {
              auto& r = resource(m.resource.name);
              auto up = r.get_resource_update(m.event_type, m.resource);
              send_updates_(std::move(up), r, m.event_type, started, false);
              if (m.event_type == EventType::Destroy) {
                last = nullptr;
                resources.erase(m.resource.name);
              }
            } else if constexpr (std::is_same_v<T, EventUpdate::Device>) {
              object_event(m.device.name, [&](velk::Resource& r) {
                return r.get_device_update(m.event_type, std::move(m.device));
              });
            } else if constexpr (std::is_same_v<T, EventUpdate::PeerDevice>) {
              object_event(m.peerdevice.name, [&](velk::Resource& r) {
                return r.get_peerdevice_update(m.event_type, std::move(m.peerdevice));
              });
            } else if constexpr (std::is_same_v<T, EventUpdate::Connection>) {
              object_event(m.connection.name, [&](velk::Resource& r) {
                return r.get_connection_update(m.event_type, std::move(m.connection));
              });
            } else if constexpr (std::is_same_v<T, EventUpdate::Path>) {
              object_event(m.path.name, [&](velk::Resource& r) {
                return r.get_path_update(m.event_type, std::move(m.path));
              });
            } else if constexpr (std::is_same_v<T, EventUpdate::Stop>) {
              exit = CoreExit::Stop;
            } else if constexpr (std::is_same_v<T, EventUpdate::Reload>) {
              exit = CoreExit::Reload;
            } else {
              exit = CoreExit::Flush;
            }
          },
          msg->value);
    } catch (const Error&) {
      if (gone_at_stop()) return CoreExit::Stop;
      throw;
    }
    if (exit) return *exit;
  }
}

}  // namespace zundar
