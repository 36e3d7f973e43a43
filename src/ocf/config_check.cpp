#include "ocf/config_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

void check_reload(const config::Config& cfg, const std::function<bool()>& interrupted) {
  check_tool_versions(cfg, interrupted);
  plugin::unique_configs(cfg.plugins);
}

std::vector<std::string> entry_warnings(const config::Config& cfg) {
  std::vector<std::string> warnings;
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [name, res] : promoter.resources) {
      for (const auto& entry : OcfLinearResources::entries(res.start, name)) {
        const std::vector<std::string> words = OcfAction::words_losing_backslash(entry);
        if (words.empty()) continue;
        warnings.push_back(fmt::format(
            "The start list of the promoter resource '{}' holds the entry '{}', whose backslashes "
            "outside single quotes are taken away when it is split into words: the agent gets {} "
            "(a Windows path goes in single quotes: directory='D:\\SQLData\\web')",
            name, entry, fmt::join(words, ", ")));
      }
    }
  }
  return warnings;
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
  for (auto& w : entry_warnings(cfg)) warnings.push_back(std::move(w));
  return warnings;
}

}  // namespace zundar::ocf
