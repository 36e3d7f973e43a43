// The metrics endpoint's configuration: one `[[prometheus]]` entry.
#pragma once

#include <optional>
#include <string>

#include "config/local_address.hpp"
#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::plugin::prometheus {

// ":9942": the wildcard addresses of both families on port 9942.
inline config::LocalAddress default_address() { return config::LocalAddress::unspecified(9942); }

struct PrometheusConfig {
  config::LocalAddress address = default_address();
  // Adds the state families to the exposition.
  bool enums = false;
  // Has no effect; the plugin host warns about it.
  std::optional<std::string> id;

  bool operator==(const PrometheusConfig&) const = default;
};
ZUNDAR_DEBUG_RECORD(PrometheusConfig, address, enums, id)

void hash_append(Hasher& h, const PrometheusConfig& c);

// A table, or the positional form [address, enums, id] in which only id is
// required.
PrometheusConfig read_prometheus_config(const config::Value& v);

}  // namespace zundar::plugin::prometheus

template <>
struct std::hash<zundar::plugin::prometheus::PrometheusConfig> {
  size_t operator()(const zundar::plugin::prometheus::PrometheusConfig& c) const {
    return zundar::hash_of(c);
  }
};
