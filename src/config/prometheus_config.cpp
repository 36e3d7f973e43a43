/*
 * Reads one prometheus entry over the defaults of PrometheusConfig and hashes the same three
 * fields that its equality compares.
 */
#include "config/prometheus_config.hpp"

#include <array>

#include "toml/reader.hpp"

namespace zundar::plugin::prometheus {

void hash_append(Hasher& h, const PrometheusConfig& c) {
  config::hash_append(h, c.address);
  zundar::hash_append(h, c.enums);
  zundar::hash_append(h, c.id);
}

PrometheusConfig read_prometheus_config(const config::Value& v) {
  static constexpr std::array<std::string_view, 3> fields{"address", "enums", "id"};
  config::RecordReader r(v, "struct PrometheusConfig", fields, true);
  PrometheusConfig c;
  // An absent key leaves the member's initial value, so an empty table listens on port 9942 with
  // enums off.
  if (auto* x = r.get("address")) c.address = config::read_local_address(*x);
  if (auto* x = r.get("enums")) c.enums = config::read_bool(*x);
  const config::Value* id = r.is_positional() ? &r.require("id") : r.get("id");
  if (id) c.id = config::read_string(*id);
  r.finish();
  return c;
}

}  // namespace zundar::plugin::prometheus
