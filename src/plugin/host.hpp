// The plugin host: brings the running plugins in line with the plugin
// sections of the configuration at every start, reload and flush.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "plugin/plugin.hpp"

namespace zundar::plugin {

// Keeps the plugins whose configuration is unchanged (no longer new), stops
// those whose configuration is gone, then starts the new ones. A
// configuration given twice fails before anything is touched; a plugin that
// cannot be constructed is logged and left out.
void start_from_config(config::PluginConfig cfg, PluginMap& started);

// Builds the plugin object of a configuration.
std::unique_ptr<Plugin> into_plugin(PluginCfg cfg);

// Warns that a set `id` is ignored.
void deprecate_id(const PluginCfg& cfg);

}  // namespace zundar::plugin
