// The core: the model of every resource on the node and the loop that merges
// each event into it and hands the resulting updates to the plugins.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "events/events.hpp"
#include "model/velk.hpp"
#include "plugin/plugin.hpp"
#include "util/channel.hpp"

namespace zundar {

// What ended one run of the core.
enum class CoreExit { Stop = 0, Reload = 1, Flush = 2 };
void debug_fmt(debug::Writer& w, CoreExit e);

class Core {
 public:
  Core() = default;

  // The stored resource of that name, added with every other field at its
  // default when missing.
  velk::Resource& get_or_create_resource(const std::string& name);

  // Replays the model to the plugins started by the latest configuration
  // pass, then merges and forwards events until a control message arrives
  // or every sender is gone (Stop). Fails with a plugin channel's error.
  CoreExit run(Receiver<events::EventUpdate>& e2rx, const plugin::PluginMap& started);

  std::unordered_map<std::string, velk::Resource> resources;

 private:
  static void send_updates_(std::optional<velk::PluginUpdate> up, const velk::Resource& res,
                            velk::EventType et, const plugin::PluginMap& started, bool only_new);
};

}  // namespace zundar
