// The promoter's configuration: one `[[promoter]]` section, its resources and
// their settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
// A declaration is enough, since the readers below take Value by reference.
struct Value;
}

namespace zundar::plugin::promoter {

enum class Runner { Systemd, Shell };
// The order is also the row order of dependency_words; to_string depends on it.
enum class SystemdDependency { Wants, Requires, Requisite, BindsTo };
// Values index both the written words and the debug names, so inserting or moving an enumerator
// means changing both tables alike.
enum class SystemdFailureAction {
  None,
  Reboot,
  RebootForce,
  RebootImmediate,
  Poweroff,
  PoweroffForce,
  PoweroffImmediate,
  Exit,
  ExitForce,
};
enum class PreferredNodesPolicy { Always, StartOnly };
// Order shared with quorum_loss_words, which to_string indexes.
enum class QuorumLossPolicy { Shutdown, Freeze };
// No key sets it; kept for its text form.
enum class SplitBrainAvoidancePolicy { Quorum, Fencing };

// The written words, which are also the text forms where the type has one.
std::string_view to_string(SystemdDependency v);
std::string_view to_string(SystemdFailureAction v);
std::string_view to_string(QuorumLossPolicy v);
std::string_view to_string(SplitBrainAvoidancePolicy v);

// Debug forms use enumerator names, so Freeze is printed where the configuration says "freeze".
void debug_fmt(debug::Writer& w, Runner v);
void debug_fmt(debug::Writer& w, SystemdDependency v);
void debug_fmt(debug::Writer& w, SystemdFailureAction v);
void debug_fmt(debug::Writer& w, PreferredNodesPolicy v);
void debug_fmt(debug::Writer& w, QuorumLossPolicy v);

// These three serve as member initializers below and so apply when the key is absent.
inline uint32_t default_promote_sleep() { return 1; }
inline bool default_secondary_force() { return true; }
inline uint64_t default_fence_delay() { return 5; }

// The settings of one resource.
struct PromoterOptResource {
  // An absent key and an empty list both leave this empty and cannot be told apart afterwards.
  std::vector<std::string> start;
  std::vector<std::string> stop;
  std::string on_stop_failure;
  bool stop_services_on_exit = false;
  Runner runner = Runner::Systemd;
  // Independent of target_as: setting one leaves the other at Requires.
  SystemdDependency dependencies_as = SystemdDependency::Requires;
  SystemdDependency target_as = SystemdDependency::Requires;
  SystemdFailureAction on_velk_demote_failure = SystemdFailureAction::None;
  uint32_t sleep_before_promote_factor = default_promote_sleep();
  std::vector<std::string> preferred_nodes;
  PreferredNodesPolicy preferred_nodes_policy = PreferredNodesPolicy::Always;
  bool secondary_force = default_secondary_force();
  QuorumLossPolicy on_quorum_loss = QuorumLossPolicy::Shutdown;
  uint64_t fencing_promote_delay = default_fence_delay();

  // Compares values, not what was written: a resource that spells out runner = "systemd" equals
  // one that omits it. List order counts, so the same nodes in another order differ.
  bool operator==(const PromoterOptResource&) const = default;
};
// A new member has to be added here and to hash_append by hand; the equality picks it up by
// itself.
ZUNDAR_DEBUG_RECORD(PromoterOptResource, start, stop, on_stop_failure, stop_services_on_exit,
                    runner, dependencies_as, target_as, on_velk_demote_failure,
                    sleep_before_promote_factor, preferred_nodes, preferred_nodes_policy,
                    secondary_force, on_quorum_loss, fencing_promote_delay)

// One promoter section. Resources are kept in ascending byte order of their
// names, and every walk over them follows it.
struct PromoterConfig {
  // Byte order is not numeric order: "r10" comes before "r2".
  std::map<std::string, PromoterOptResource> resources;
  // Part of equality and hash, so two sections with the same resources but different ids count as
  // different plugins.
  std::optional<std::string> id;

  bool operator==(const PromoterConfig&) const = default;
};
ZUNDAR_DEBUG_RECORD(PromoterConfig, resources, id)

void hash_append(Hasher& h, const PromoterOptResource& r);
void hash_append(Hasher& h, const PromoterConfig& c);

// Neither reader requires a key; what is missing keeps its default.
PromoterOptResource read_promoter_opt_resource(const config::Value& v);
PromoterConfig read_promoter_config(const config::Value& v);

}  // namespace zundar::plugin::promoter

// Allows PromoterConfig itself as a key in unordered containers; PluginCfgSet hashes through
// PluginCfgHash instead.
template <>
struct std::hash<zundar::plugin::promoter::PromoterConfig> {
  size_t operator()(const zundar::plugin::promoter::PromoterConfig& c) const {
    return zundar::hash_of(c);
  }
};
