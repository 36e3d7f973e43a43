// libFuzzer target: any byte string as an event line. Parsing must either
// give a record or fail with our Error; an accepted record is then merged
// into a resource, and its update rendered, to reach the code behind the
// parser with whatever values got through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "events/events.hpp"

namespace {

using zundar::events::EventUpdate;
using zundar::velk::Resource;

void check(bool ok) {
  if (!ok) std::abort();
}

// The words of a line the plain way: code point by code point, cut at
// Unicode white space (invalid bytes are no white space). The parser's fast
// scan must find the same words.
std::vector<std::string_view> reference_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    char32_t cp = 0;
    size_t w = zundar::utf8::decode(line, i, cp);
    const bool space = w != 0 && zundar::utf8::is_space(cp);
    if (w == 0) w = 1;
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// The value of the last token with `key`, as the reference words give it.
std::string reference_value(const std::vector<std::string_view>& words, std::string_view key) {
  std::string value;
  for (size_t k = 2; k < words.size(); ++k) {
    const size_t colon = words[k].find(':');
    if (colon != std::string_view::npos && words[k].substr(0, colon) == key) {
      value = std::string(words[k].substr(colon + 1));
    }
  }
  return value;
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
    const auto words = reference_words(line);
    check(words.size() >= 2);
    // The free-text fields take their values as they are: they show where
    // the parser cut the words.
    if (const auto* res = std::get_if<EventUpdate::Resource>(&ev.value)) {
      check(res->resource.name == reference_value(words, "name"));
      check(res->resource.write_ordering == reference_value(words, "write-ordering"));
    } else if (const auto* p = std::get_if<EventUpdate::Path>(&ev.value)) {
      check(p->path.name == reference_value(words, "name"));
      check(p->path.local == reference_value(words, "local"));
      check(p->path.peer == reference_value(words, "peer"));
    }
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
