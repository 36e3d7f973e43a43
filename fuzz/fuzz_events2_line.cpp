// libFuzzer target: any byte string as an event line. Parsing must either
// give a record or fail with our Error; an accepted record is then merged
// into a resource, and its update rendered, to reach the code behind the
// parser with whatever values got through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "error.hpp"
#include "events.hpp"

namespace {

using zundar::events::EventUpdate;
using zundar::velk::Resource;

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(Resource& r, std::optional<zundar::velk::PluginUpdate> up) {
  if (!up) return;
  auto env = up->get_env();
  for (const auto& [k, v] : env) check(k.starts_with("VELK_"));
  (void)zundar::debug_string(*up);
  (void)r.to_plugin_updates();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    EventUpdate ev = zundar::events::parse_events2_line(line);
    Resource r = Resource::with_name("r0");
    std::visit(
        [&r](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, EventUpdate::Resource>) {
            check(e.resource.devices.empty() && e.resource.connections.empty());
            exercise(r, r.get_resource_update(e.event_type, e.resource));
          } else if constexpr (std::is_same_v<T, EventUpdate::Device>) {
            exercise(r, r.get_device_update(e.event_type, e.device));
          } else if constexpr (std::is_same_v<T, EventUpdate::PeerDevice>) {
            check(!e.peerdevice.has_sync_details && !e.peerdevice.has_online_verify_details);
            exercise(r, r.get_peerdevice_update(e.event_type, e.peerdevice));
          } else if constexpr (std::is_same_v<T, EventUpdate::Connection>) {
            check(e.connection.peerdevices.empty() && e.connection.paths.empty());
            exercise(r, r.get_connection_update(e.event_type, e.connection));
          } else if constexpr (std::is_same_v<T, EventUpdate::Path>) {
            exercise(r, r.get_path_update(e.event_type, e.path));
          } else {
            check(false);  // the parser never yields a control message
          }
        },
        ev.value);
  } catch (const zundar::Error& e) {
    check(!e.message().empty());
  }
  return 0;
}
