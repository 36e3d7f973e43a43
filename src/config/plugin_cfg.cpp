/*
 * Names, classifies, prints and hashes a PluginCfg by the alternative it holds, and collects a
 * configuration's sections into a set without duplicates. The set relies on hash_append and the
 * defaulted equality agreeing.
 */
#include "config/plugin_cfg.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace zundar::plugin {

void debug_fmt(debug::Writer& w, PluginType t) {
  w.raw(t == PluginType::Change ? "Change" : "Event");
}

std::string_view PluginCfg::variant_name() const noexcept {
  // Indexed by the variant's position, so it must follow the order of PluginCfg::Value.
  static constexpr std::string_view names[] = {"Promoter", "Debugger", "UMH", "Prometheus",
                                               "AgentX"};
  return names[value_.index()];
}

PluginType PluginCfg::plugin_type() const noexcept {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // A new alternative not named here becomes a Change plugin without a compile error.
        if constexpr (std::is_same_v<T, prometheus::PrometheusConfig> ||
                      std::is_same_v<T, agentx::AgentXConfig>) {
          return PluginType::Event;
        } else {
          return PluginType::Change;
        }
      },
      value_);
}

void debug_fmt(debug::Writer& w, const PluginCfg& c) {
  std::visit([&](const auto& v) { w.tuple(c.variant_name()).element(v).finish(); }, c.value());
}

void hash_append(Hasher& h, const PluginCfg& c) {
  h.u64(c.value().index());
  std::visit([&](const auto& v) { hash_append(h, v); }, c.value());
}

void try_insert_unique(PluginCfgSet& set, PluginCfg cfg) {
  // insert() would drop a repeat silently, so the repeat is looked up first. Two debugger entries
  // without an id collide; giving them different ids makes both acceptable.
  if (set.contains(cfg)) {
    throw Error(fmt::format("duplicate config: '{}' was used multiple times", dbg(cfg)));
  }
  set.insert(std::move(cfg));
}

PluginCfgSet unique_configs(config::PluginConfig cfg) {
  PluginCfgSet set;
  for (auto& c : cfg.debugger) try_insert_unique(set, std::move(c));
  for (auto& c : cfg.promoter) try_insert_unique(set, std::move(c));
  for (auto& c : cfg.umh) try_insert_unique(set, std::move(c));
  for (auto& c : cfg.prometheus) try_insert_unique(set, std::move(c));
  for (auto& c : cfg.agentx) try_insert_unique(set, std::move(c));
  return set;
}

}  // namespace zundar::plugin
