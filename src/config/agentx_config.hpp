// The AgentX sub-agent's configuration: one `[[agentx]]` entry.
#pragma once

#include <cstdint>
#include <string>

#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
struct Value;
}

namespace zundar::plugin::agentx {

inline std::string default_address() { return "localhost:705"; }
inline uint64_t default_cache_max() { return 60; }
inline uint64_t default_agent_timeout() { return 60; }
inline bool default_peer_states() { return true; }

// The Open PDU carries the timeout in one byte.
inline constexpr uint64_t max_agent_timeout = 255;

struct AgentXConfig {
  // The master agent: host name or address, ":" and the port.
  std::string address = default_address();
  // Seconds between two builds of the object table at the least.
  uint64_t cache_max = default_cache_max();
  // Seconds; announced to the master agent.
  uint64_t agent_timeout = default_agent_timeout();
  bool peer_states = default_peer_states();

  bool operator==(const AgentXConfig&) const = default;
};
ZUNDAR_DEBUG_RECORD(AgentXConfig, address, cache_max, agent_timeout, peer_states)

void hash_append(Hasher& h, const AgentXConfig& c);

// A table, or the positional form [address, cache-max, agent-timeout,
// peer-states] with defaults for missing positions. There is no `id`: like
// any other key the record does not define, it is ignored.
AgentXConfig read_agentx_config(const config::Value& v);

}  // namespace zundar::plugin::agentx

template <>
struct std::hash<zundar::plugin::agentx::AgentXConfig> {
  size_t operator()(const zundar::plugin::agentx::AgentXConfig& c) const {
    return zundar::hash_of(c);
  }
};
