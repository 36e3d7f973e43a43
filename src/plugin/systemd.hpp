// Service-manager hooks. The plugin host and the snippet monitor call them at
// fixed points with the texts a service manager takes; on Windows the service
// control manager has no such operations, so each hook does nothing or gives
// a fixed answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zundar::systemd {

// The state of a service unit, as the control program shows it.
enum class UnitActiveState {
  Active = 0,
  Reloading = 1,
  Inactive = 2,
  Failed = 3,
  Activating = 4,
  Deactivating = 5,
  Maintenance = 6,
};

std::string_view display(UnitActiveState s);

void notify(std::string_view message);
void daemon_reload();
std::filesystem::path escaped_services_target_dir(std::string_view unit);
std::string escaped_services_target(std::string_view name);
std::string escape_name(std::string_view name);
std::pair<std::string, std::vector<std::string>> escaped_ocf_parse_to_env(
    std::string_view name, std::string_view vendor, std::string_view agent,
    std::string_view args);
// Always fails: "Properties not supported on Windows: {}".
std::string show_property(std::string_view unit, std::string_view property);
bool is_active(std::string_view unit);

}  // namespace zundar::systemd
