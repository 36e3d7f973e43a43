// Fuzzes the parse step of the configuration reader: any text must give a
// configuration or a zundar::Error, never a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    zundar::config::Config c = zundar::config::parse_config(text);
    // Touch the results so that their copies and text forms run too.
    for (const auto& p : c.plugins.prometheus) (void)p.address.to_string();
    (void)zundar::debug_string(c.plugins.promoter);
    (void)zundar::debug_string(c.plugins.umh);
    for (const auto& u : c.plugins.umh) (void)zundar::hash_of(u);
  } catch (const zundar::Error&) {
  }
  return 0;
}
