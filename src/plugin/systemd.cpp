/*
 * Puts a unit state into lowercase words and answers the other hooks without reaching any service
 * manager. The name helpers hand their input back unescaped, and `show_property` is the one hook
 * that fails. No state is kept, so the hooks may be called in any order.
 */
#include "plugin/systemd.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace zundar::systemd {

std::string_view display(UnitActiveState s) {
  switch (s) {
    case UnitActiveState::Active:
      return "active";
    case UnitActiveState::Reloading:
      return "reloading";
    case UnitActiveState::Inactive:
      return "inactive";
    case UnitActiveState::Failed:
      return "failed";
    case UnitActiveState::Activating:
      return "activating";
    case UnitActiveState::Deactivating:
      return "deactivating";
    case UnitActiveState::Maintenance:
      return "maintenance";
  }
  // Reached only by a value outside the enumeration, such as 7 cast to it.
  return "";
}

void notify(std::string_view) {}

void daemon_reload() {}

// The unit becomes the whole path, with no directory put before it. It passes through a UTF-8
// string because Windows reads narrow path text in the active code page.
std::filesystem::path escaped_services_target_dir(std::string_view unit) {
  return std::filesystem::path(utf8::to_u8string(unit));
}

std::string escaped_services_target(std::string_view name) { return std::string(name); }

std::string escape_name(std::string_view name) { return std::string(name); }

// The result is an empty name and an empty list, whatever the arguments.
std::pair<std::string, std::vector<std::string>> escaped_ocf_parse_to_env(std::string_view,
                                                                          std::string_view,
                                                                          std::string_view,
                                                                          std::string_view) {
  return {};
}

std::string show_property(std::string_view, std::string_view property) {
  throw Error(fmt::format("Properties not supported on Windows: {}", property));
}

bool is_active(std::string_view) { return true; }

}  // namespace zundar::systemd
