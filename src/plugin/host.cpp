/*
 * Reconciles the running plugins with a new configuration. The old map is split into survivors,
 * which keep their thread and channel, and leavers, which are stopped. What is left of the new set
 * is then built into plugin objects, while systemd is asked for more time before each one. Their
 * threads start in a last step, after any daemon reload and the readiness notice.
 */
#include "plugin/host.hpp"

#include <fmt/format.h>

#include "plugin/agentx/agentx.hpp"
#include "plugin/debugger.hpp"
#include "plugin/prometheus/endpoint.hpp"
#include "plugin/promoter/promoter.hpp"
#include "plugin/systemd.hpp"
#include "plugin/umh.hpp"
#include "util/log.hpp"

namespace zundar::plugin {

namespace {

constexpr uint64_t kExtendDefaultUsec = 60'000'000;
constexpr uint64_t kExtendPromoterUsec = 600'000'000;

}  // namespace

std::unique_ptr<Plugin> into_plugin(PluginCfg cfg) {
  return std::visit(
      [&](const auto& c) -> std::unique_ptr<Plugin> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, debugger::DebuggerConfig>) {
          return debugger::Debugger::create(c);
        } else if constexpr (std::is_same_v<T, promoter::PromoterConfig>) {
          return promoter::Promoter::create(c);
        } else if constexpr (std::is_same_v<T, umh::UMHConfig>) {
          return umh::UMH::create(c);
        } else if constexpr (std::is_same_v<T, prometheus::PrometheusConfig>) {
          return prometheus::Prometheus::create(c);
        } else if constexpr (std::is_same_v<T, agentx::AgentXConfig>) {
          return agentx::AgentX::create(c);
        } else {
          // The condition depends on T, so it is evaluated only if this branch is instantiated: a
          // new plugin kind breaks the build here instead of failing at run time.
          static_assert(sizeof(T) == 0, "a plugin kind without a branch");
        }
      },
      cfg.value());
}

void deprecate_id(const PluginCfg& cfg) {
  const bool has_id = std::visit(
      [](const auto& c) {
        // Kinds without an `id` member still compile and count as having none.
        if constexpr (requires { c.id; }) {
          return c.id.has_value();
        } else {
          return false;
        }
      },
      cfg.value());
  if (has_id) log::warn(kPluginTarget, "'id' is deprecated and ignored!");
}

void start_from_config(config::PluginConfig cfg, PluginMap& started) {
  PluginCfgSet new_cfgs = unique_configs(std::move(cfg));

  PluginMap survive;
  PluginMap old = std::move(started);
  started.clear();
  for (auto it = old.begin(); it != old.end();) {
    // The iterator steps on before its node is taken out, since extracting invalidates it.
    auto node = old.extract(it++);
    auto found = new_cfgs.find(node.key());
    if (found != new_cfgs.end()) {
      // After the loop the set holds just the configurations that have no running plugin.
      new_cfgs.erase(found);
      log::trace(kPluginTarget, "start_from_config: keeping old config '{:#}'", dbg(node.key()));
      node.mapped().new_ = false;
      survive.insert(std::move(node));
    } else {
      log::trace(kPluginTarget, "start_from_config: stopping old config '{:#}'", dbg(node.key()));
      // This waits for the thread to end, so a plugin is gone before its replacement is
      // constructed.
      std::move(node.mapped()).stop();
    }
  }
  started = std::move(survive);

  uint64_t extend = kExtendDefaultUsec;
  bool systemd_reload = false;
  std::vector<std::unique_ptr<Plugin>> created_plugins;
  if (!new_cfgs.empty()) systemd::notify("STATUS=Starting new plugins\n");
  for (const auto& c : new_cfgs) {
    deprecate_id(c);
    if (std::holds_alternative<promoter::PromoterConfig>(c.value())) {
      // Only the first promoter asks for the long extension. For a debugger and then two promoters
      // the notices carry 60000000, 600000000 and 60000000. The flag is set before construction,
      // so the daemon reload follows even if the promoter cannot be built.
      if (!systemd_reload) extend = kExtendPromoterUsec;
      systemd_reload = true;
    }
    systemd::notify(fmt::format("EXTEND_TIMEOUT_USEC={}\n", extend));
    if (systemd_reload) extend = kExtendDefaultUsec;
    log::trace(kPluginTarget, "start_from_config: starting new config '{:#}'", dbg(c));
    try {
      created_plugins.push_back(into_plugin(c));
    } catch (const Error& e) {
      log::error(kPluginTarget, "start_from_config: Could not start plugin, ignoring it: {}",
                 e.joined());
    }
  }
  systemd::notify("STATUS=Plugins started\n");
  if (systemd_reload) {
    log::info(kPluginTarget, "systemd_daemon_reload: reloading daemon");
    systemd::daemon_reload();
  }
  systemd::notify("READY=1\n");

  for (auto& p : created_plugins) {
    // The key must be read before the plugin moves into its thread, and the type before the key
    // moves into the map.
    PluginCfg key = p->get_config();
    const PluginType ptype = key.plugin_type();
    auto [tx, rx] = make_channel<SharedUpdate>();
    PluginThread handle = spawn_plugin(std::move(p), std::move(rx));
    started.insert_or_assign(std::move(key),
                             PluginStarted(std::move(tx), std::move(handle), true, ptype));
  }
}

}  // namespace zundar::plugin
