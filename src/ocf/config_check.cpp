#include "ocf/config_check.hpp"

#include "config/plugin_cfg.hpp"
#include "ocf/ocf_linear_resources.hpp"

namespace zundar::ocf {

void check_config(const config::Config& cfg) {
  // Loggers are set up only at the start: a destination that cannot be
  // opened is found then, not at the reload that brought it.
  config::check_log_destinations(cfg.log);
  plugin::unique_configs(cfg.plugins);
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [name, res] : promoter.resources) {
      OcfLinearResources::check_entries(res.start, name);
    }
  }
}

}  // namespace zundar::ocf
