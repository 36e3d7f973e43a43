/*
 * Maps promoter sections between their TOML form and PromoterConfig, and supplies the text, debug
 * and hash forms of the settings. Word tables pair each written word with its enumerator; the
 * readers search them by word, and word_of goes the other way by position. read_promoter_config
 * walks the resources table and calls read_promoter_opt_resource for each entry. Keys that are
 * absent keep the defaults set in the header.
 */
#include "config/promoter_config.hpp"

#include <array>

#include "toml/reader.hpp"

namespace zundar::plugin::promoter {

using config::Value;
using config::Variant;

namespace {

constexpr std::array<Variant<Runner>, 2> runner_words{{
    {"systemd", Runner::Systemd},
    {"shell", Runner::Shell},
}};
// Rows must stay in enumerator order, because word_of uses the enumerator's value as the index.
// Both dependencies-as and target-as are read with this table.
constexpr std::array<Variant<SystemdDependency>, 4> dependency_words{{
    {"Wants", SystemdDependency::Wants},
    {"Requires", SystemdDependency::Requires},
    {"Requisite", SystemdDependency::Requisite},
    {"BindsTo", SystemdDependency::BindsTo},
}};
// Also indexed by word_of, so a new action goes at the same position here, in the enum and in the
// names of its debug_fmt.
constexpr std::array<Variant<SystemdFailureAction>, 9> failure_action_words{{
    {"none", SystemdFailureAction::None},
    {"reboot", SystemdFailureAction::Reboot},
    {"reboot-force", SystemdFailureAction::RebootForce},
    {"reboot-immediate", SystemdFailureAction::RebootImmediate},
    {"poweroff", SystemdFailureAction::Poweroff},
    {"poweroff-force", SystemdFailureAction::PoweroffForce},
    {"poweroff-immediate", SystemdFailureAction::PoweroffImmediate},
    {"exit", SystemdFailureAction::Exit},
    {"exit-force", SystemdFailureAction::ExitForce},
}};
// Used for reading alone; this policy has no to_string, so nothing indexes the table by
// enumerator.
constexpr std::array<Variant<PreferredNodesPolicy>, 2> preferred_policy_words{{
    {"always", PreferredNodesPolicy::Always},
    {"start-only", PreferredNodesPolicy::StartOnly},
}};
constexpr std::array<Variant<QuorumLossPolicy>, 2> quorum_loss_words{{
    {"shutdown", QuorumLossPolicy::Shutdown},
    {"freeze", QuorumLossPolicy::Freeze},
}};

template <class E, size_t N>
std::string_view word_of(const std::array<Variant<E>, N>& words, E v) {
  // No search and no bounds check: SystemdFailureAction::Exit has value 7 and row 7 holds "exit".
  // A swapped row would return the wrong word without any error.
  return words[static_cast<size_t>(v)].word;
}

// The spellings must match those passed to get() in read_promoter_opt_resource. The count needs to
// grow with the list; a count larger than the list compiles and leaves empty names at the end.
constexpr std::array<std::string_view, 14> resource_fields{
    "start",
    "stop",
    "on-stop-failure",
    "stop-services-on-exit",
    "runner",
    "dependencies-as",
    "target-as",
    "on-velk-demote-failure",
    "sleep-before-promote-factor",
    "preferred-nodes",
    "preferred-nodes-policy",
    "secondary-force",
    "on-quorum-loss",
    "fencing-promote-delay",
};
constexpr std::array<std::string_view, 2> section_fields{"resources", "id"};

}  // namespace

std::string_view to_string(SystemdDependency v) { return word_of(dependency_words, v); }
std::string_view to_string(SystemdFailureAction v) { return word_of(failure_action_words, v); }
std::string_view to_string(QuorumLossPolicy v) { return word_of(quorum_loss_words, v); }
std::string_view to_string(SplitBrainAvoidancePolicy v) {
  // Has no word table, so the words are chosen directly here.
  return v == SplitBrainAvoidancePolicy::Quorum ? "quorum" : "fencing";
}

void debug_fmt(debug::Writer& w, Runner v) { w.raw(v == Runner::Systemd ? "Systemd" : "Shell"); }
// The written words of this type are spelled like its enumerators, so to_string also serves as the
// debug form.
void debug_fmt(debug::Writer& w, SystemdDependency v) { w.raw(to_string(v)); }
void debug_fmt(debug::Writer& w, SystemdFailureAction v) {
  // Debug output shows enumerator names, not the written words: RebootForce here, "reboot-force"
  // from to_string. The order must follow the enum, as the value is the index.
  static constexpr std::string_view names[] = {
      "None",     "Reboot",        "RebootForce",       "RebootImmediate",
      "Poweroff", "PoweroffForce", "PoweroffImmediate", "Exit",
      "ExitForce"};
  w.raw(names[static_cast<size_t>(v)]);
}
void debug_fmt(debug::Writer& w, PreferredNodesPolicy v) {
  w.raw(v == PreferredNodesPolicy::Always ? "Always" : "StartOnly");
}
void debug_fmt(debug::Writer& w, QuorumLossPolicy v) {
  w.raw(v == QuorumLossPolicy::Shutdown ? "Shutdown" : "Freeze");
}

// Covers the same fourteen members that the defaulted equality compares, so equal settings hash
// alike. A member hashed here but left out of the equality would break lookups in a PluginCfgSet.
void hash_append(Hasher& h, const PromoterOptResource& r) {
  hash_append(h, r.start);
  hash_append(h, r.stop);
  hash_append(h, r.on_stop_failure);
  hash_append(h, r.stop_services_on_exit);
  h.u64(static_cast<uint64_t>(r.runner));
  h.u64(static_cast<uint64_t>(r.dependencies_as));
  h.u64(static_cast<uint64_t>(r.target_as));
  h.u64(static_cast<uint64_t>(r.on_velk_demote_failure));
  hash_append(h, r.sleep_before_promote_factor);
  hash_append(h, r.preferred_nodes);
  h.u64(static_cast<uint64_t>(r.preferred_nodes_policy));
  hash_append(h, r.secondary_force);
  h.u64(static_cast<uint64_t>(r.on_quorum_loss));
  hash_append(h, r.fencing_promote_delay);
}

void hash_append(Hasher& h, const PromoterConfig& c) {
  // The map iterates in name order, so two sections listing the same resources in a different
  // order in the file are equal and hash alike.
  hash_append(h, c.resources);
  hash_append(h, c.id);
}

PromoterOptResource read_promoter_opt_resource(const Value& v) {
  config::RecordReader r(v, "struct PromoterOptResource", resource_fields);
  // Starts from the defaults; each get() that finds its key overwrites one member. A resource with
  // an empty table therefore ends up with default settings throughout.
  PromoterOptResource o;
  if (auto* x = r.get("start")) o.start = config::read_strings(*x);
  if (auto* x = r.get("stop")) o.stop = config::read_strings(*x);
  if (auto* x = r.get("on-stop-failure")) o.on_stop_failure = config::read_string(*x);
  if (auto* x = r.get("stop-services-on-exit")) o.stop_services_on_exit = config::read_bool(*x);
  if (auto* x = r.get("runner")) o.runner = config::read_variant(*x, runner_words);
  if (auto* x = r.get("dependencies-as")) {
    o.dependencies_as = config::read_variant(*x, dependency_words);
  }
  if (auto* x = r.get("target-as")) o.target_as = config::read_variant(*x, dependency_words);
  if (auto* x = r.get("on-velk-demote-failure")) {
    o.on_velk_demote_failure = config::read_variant(*x, failure_action_words);
  }
  if (auto* x = r.get("sleep-before-promote-factor")) {
    o.sleep_before_promote_factor = config::read_u32(*x);
  }
  if (auto* x = r.get("preferred-nodes")) o.preferred_nodes = config::read_strings(*x);
  if (auto* x = r.get("preferred-nodes-policy")) {
    o.preferred_nodes_policy = config::read_variant(*x, preferred_policy_words);
  }
  if (auto* x = r.get("secondary-force")) o.secondary_force = config::read_bool(*x);
  if (auto* x = r.get("on-quorum-loss")) {
    o.on_quorum_loss = config::read_variant(*x, quorum_loss_words);
  }
  if (auto* x = r.get("fencing-promote-delay")) o.fencing_promote_delay = config::read_u64(*x);
  return o;
}

PromoterConfig read_promoter_config(const Value& v) {
  config::RecordReader r(v, "struct PromoterConfig", section_fields);
  PromoterConfig c;
  if (auto* x = r.get("resources")) {
    // parse_toml fills keys for tables alone, so without this check an array given as resources
    // would run the loop zero times and read as no resources.
    if (!x->is_table()) config::invalid_type(*x, "a map");
    for (size_t i = 0; i < x->keys.size(); ++i) {
      // keys and items run in parallel: keys[i] names the resource whose settings are items[i].
      // The map sorts them by name as they arrive.
      c.resources.emplace(x->keys[i], read_promoter_opt_resource(x->items[i]));
    }
  }
  if (auto* x = r.get("id")) c.id = config::read_string(*x);
  return c;
}

}  // namespace zundar::plugin::promoter
