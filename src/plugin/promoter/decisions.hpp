// What one state update of a managed resource means for its services: a
// delayed start on a rising may-promote edge, a stop on quorum loss, on a
// forced demotion under freeze or for a preferred peer, and the peers' role
// changes passed on to the agents.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/promoter_config.hpp"
#include "model/velk.hpp"
#include "plugin/plugin.hpp"
#include "plugin/promoter/agent_list.hpp"

namespace zundar::plugin::promoter {

inline constexpr const char* kPromoterTarget = "zundar::plugin::promoter";

// Starts closer together than this are held back.
inline constexpr Millis kMinStartInterval{20'000};

// The promoter's state that the decisions change.
struct PromoterState {
  // When the latest start attempt of any resource of this promoter began.
  Instant last_start;
  // The resources whose latest update said they may be promoted here.
  std::unordered_set<std::string> may_promote;
};

// Unsigned arithmetic of the delays that stops at the type's end instead of
// wrapping round to a short delay.
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);
// A millisecond count as a duration the clock can sleep, capped where the
// duration type ends.
Millis as_millis(uint64_t ms);

// A start given up because the daemon stopped during its delay: starting
// the list now would only have the stop abort it half done.
void log_stopped_before_start(const std::string& name);

// Whether a start that waits `sleep` now would begin less than the minimum
// interval after `last_start`.
bool start_too_fast(Instant now, Instant last_start, uint64_t sleep_ms);

// Handles one update of a resource of `cfg` (the caller filters by name).
void process_velk_event(const SharedUpdate& update, const PromoterConfig& cfg, PromoterState& state,
                        AgentList& list, Collaborators& env);

// The delay before a start, in milliseconds; saturates instead of wrapping.
uint64_t get_sleep_before_promote_ms(const velk::Resource& resource,
                                     const std::vector<std::string>& preferred_nodes,
                                     QuorumLossPolicy on_quorum_loss, uint32_t factor,
                                     Collaborators& env);

// This node's position in `preferred_nodes` (its length when absent), in
// seconds; 0 when the node name cannot be read.
uint64_t get_preferred_nodes_sleep_s(const std::vector<std::string>& preferred_nodes,
                                     Collaborators& env);

// The lines `velkadm sh-ll-dev <resource>` prints; throws `Error` when the
// tool cannot run, fails or prints invalid UTF-8.
std::vector<std::string> get_backing_devices(const std::string& resource);

}  // namespace zundar::plugin::promoter
