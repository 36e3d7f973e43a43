#include "ocf/config_check.hpp"

#include "base/error.hpp"
#include "config/plugin_cfg.hpp"
#include "model/velk_version.hpp"
#include "ocf/ocf_linear_resources.hpp"

namespace zundar::ocf {

void check_tool_versions(const config::Config& cfg, const std::function<bool()>& interrupted) {
  if (cfg.plugins.promoter.empty()) return;
  try {
    min_velk_versions(interrupted);
  } catch (const Error&) {
    // A check cut short by the stop says nothing about the tools; the caller
    // stops before it starts anything with this configuration.
    if (interrupted && interrupted()) return;
    throw;
  }
}

std::vector<std::string> check_config(const config::Config& cfg, config::Judge judge,
                                      const std::function<bool()>& interrupted) {
  check_tool_versions(cfg, interrupted);
  // Loggers are set up only at the start: a destination that cannot be
  // opened is found then, not at the reload that brought it.
  std::vector<std::string> warnings = config::check_log_destinations(cfg, judge);
  plugin::unique_configs(cfg.plugins);
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [name, res] : promoter.resources) {
      OcfLinearResources::check_entries(res.start, name);
    }
  }
  return warnings;
}

}  // namespace zundar::ocf
