/*
 * Builds an agentx record from one parsed configuration value and feeds such records to a hasher.
 * Reading starts from the record's defaults and overwrites only the fields that are present, so an
 * absent key is no error.
 */
#include "config/agentx_config.hpp"

#include <fmt/format.h>

#include <array>

#include "toml/reader.hpp"

namespace zundar::plugin::agentx {

// Covers the same four fields as the defaulted equality, so equal records feed the hasher alike.
void hash_append(Hasher& h, const AgentXConfig& c) {
  zundar::hash_append(h, c.address);
  zundar::hash_append(h, c.cache_max);
  zundar::hash_append(h, c.agent_timeout);
  zundar::hash_append(h, c.peer_states);
}

AgentXConfig read_agentx_config(const config::Value& v) {
  static constexpr std::array<std::string_view, 4> fields{"address", "cache-max", "agent-timeout",
                                                          "peer-states"};
  config::RecordReader r(v, "struct AgentXConfig", fields, true);
  AgentXConfig c;
  if (auto* x = r.get("address")) c.address = config::read_string(*x);
  if (auto* x = r.get("cache-max")) c.cache_max = config::read_u64(*x);
  if (auto* x = r.get("agent-timeout")) {
    c.agent_timeout = config::read_u64(*x);
    // Refused here rather than cut to one byte when the session opens.
    if (c.agent_timeout > max_agent_timeout) {
      config::invalid_value(*x, fmt::format("at most {} seconds", max_agent_timeout));
    }
  }
  if (auto* x = r.get("peer-states")) c.peer_states = config::read_bool(*x);
  r.finish();
  return c;
}

}  // namespace zundar::plugin::agentx
