// The configuration that identifies one plugin, and the rule that no plugin
// is configured twice. The daemon's plugin host and the control program's
// checks of a configuration before it goes live share them.
#pragma once

#include <string_view>
#include <unordered_set>
#include <variant>

#include "config/agentx_config.hpp"
#include "config/config.hpp"
#include "config/debugger_config.hpp"
#include "config/prometheus_config.hpp"
#include "config/promoter_config.hpp"
#include "config/umh_config.hpp"
#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::plugin {

// Change plugins receive the per-object updates; Event plugins a copy of the
// whole resource after every event.
enum class PluginType { Change = 0, Event = 1 };
void debug_fmt(debug::Writer& w, PluginType t);

// One plugin's configuration; the key of the running-plugin map.
class PluginCfg {
 public:
  // Alternatives in the order Promoter, Debugger, UMH, Prometheus, AgentX.
  using Value = std::variant<promoter::PromoterConfig, debugger::DebuggerConfig, umh::UMHConfig,
                             prometheus::PrometheusConfig, agentx::AgentXConfig>;

  PluginCfg(promoter::PromoterConfig c) : value_(std::move(c)) {}
  PluginCfg(debugger::DebuggerConfig c) : value_(std::move(c)) {}
  PluginCfg(umh::UMHConfig c) : value_(std::move(c)) {}
  PluginCfg(prometheus::PrometheusConfig c) : value_(std::move(c)) {}
  PluginCfg(agentx::AgentXConfig c) : value_(std::move(c)) {}

  const Value& value() const noexcept { return value_; }
  std::string_view variant_name() const noexcept;
  PluginType plugin_type() const noexcept;

  friend bool operator==(const PluginCfg&, const PluginCfg&) = default;

 private:
  Value value_;
};
void debug_fmt(debug::Writer& w, const PluginCfg& c);
void hash_append(Hasher& h, const PluginCfg& c);

struct PluginCfgHash {
  size_t operator()(const PluginCfg& c) const { return hash_of(c); }
};
using PluginCfgSet = std::unordered_set<PluginCfg, PluginCfgHash>;

// Fails with "duplicate config: '{}' was used multiple times" when `cfg` is
// in `set` already.
void try_insert_unique(PluginCfgSet& set, PluginCfg cfg);

// Every plugin section of a configuration as one set: the debugger entries,
// then promoter, umh, prometheus and agentx, each in configuration order.
// The first entry equal to an earlier one fails with try_insert_unique's
// error; a configuration that fails here ends the daemon.
PluginCfgSet unique_configs(config::PluginConfig cfg);

}  // namespace zundar::plugin
