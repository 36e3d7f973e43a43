/*
 * Decides what an update means for a resource's agent list: start it, stop it, migrate to a peer
 * or report a peer as lost. `process_velk_event` finds the resource's options and passes the
 * update to the handler for its type. The handlers compare the old state with the new one, so they
 * act on a change and not on a condition that merely lasts. A start first waits for a time that
 * grows with a worse disk and a later place among the preferred nodes. Node name, tool output and
 * time come in through `Collaborators`, while `PromoterState` carries the last start from one
 * event to the next.
 */
#include "plugin/promoter/decisions.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::plugin::promoter {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Seconds of delay before a promotion, lower for better data. States not named here, `Diskless`
// among them, take the longest delay.
uint64_t disk_score(velk::DiskState s) {
  switch (s) {
    case velk::DiskState::UpToDate:
      return 0;
    case velk::DiskState::Consistent:
      return 1;
    case velk::DiskState::Outdated:
      return 2;
    case velk::DiskState::Inconsistent:
      return 3;
    default:
      return 6;
  }
}

uint64_t elapsed_ms(Instant now, Instant since) {
  const auto d = std::chrono::duration_cast<Millis>(now - since).count();
  // A `since` later than `now` counts as no time passed; the cast would otherwise turn the
  // negative count into a huge one.
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// Position of `node` in `nodes`, or the list's length.
size_t position_of(const std::vector<std::string>& nodes, const std::string& node) {
  // In {a, b, c}, b gives 1 and an unknown node 3, so a node missing from the list ranks behind
  // all listed ones.
  return static_cast<size_t>(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
}

void on_resource(const velk::ResourcePluginUpdate& u, const std::string& name,
                 const PromoterOptResource& opts, PromoterState& state, AgentList& list,
                 Collaborators& env) {
  // Recorded before the checks below, so the set stays right even when the start is skipped.
  if (u.new_.may_promote) {
    state.may_promote.insert(name);
  } else {
    state.may_promote.erase(name);
  }
  if (!u.old.may_promote && u.new_.may_promote) {
    const uint64_t sleep_millis =
        get_sleep_before_promote_ms(u.resource, opts.preferred_nodes, opts.on_quorum_loss,
                                    opts.sleep_before_promote_factor, env);
    // Checked before sleeping, with the planned sleep counted as time already passed, so a start
    // that is refused costs no wait.
    if (start_too_fast(env.clock->now(), state.last_start, sleep_millis)) {
      log::debug(kPromoterTarget, "got may_promote but start interval for '{}' too fast", name);
      return;
    }
    log::info(kPromoterTarget, "run: resource '{}' may promote after {}ms", name, sleep_millis);
    if (sleep_millis != 0 && !env.clock->sleep_for(as_millis(sleep_millis))) {
      log_stopped_before_start(name);
      return;
    }
    // Taken after the sleep and before the attempt, so a start that fails also counts towards the
    // minimum interval.
    state.last_start = env.clock->now();
    try {
      list.start();
    } catch (const ocf::RunAborted&) {
      // The daemon is stopping: not a failed start.
    } catch (const Error& e) {
      log::warn(kPromoterTarget, "Couldn't start OCF resource {} error is {}", name, e.message());
    }
    return;
  }
  // Under `Freeze`, `on_device` does not stop the list when quorum is lost, so the services may
  // still be running when the role drops. They are stopped here.
  if (u.old.role == velk::Role::Primary && u.new_.role == velk::Role::Secondary &&
      opts.on_quorum_loss == QuorumLossPolicy::Freeze) {
    log::info(kPromoterTarget,
              "resource '{}' got forced to Secondary while frozen, stopping services", name);
    list.stop();
  }
}

void on_device(const velk::DevicePluginUpdate& u, const std::string& name,
               const PromoterOptResource& opts, AgentList& list) {
  // Losing quorum stops the list unless the policy is `Freeze`. Under `Freeze` both the loss and
  // the return of quorum are only logged, and the list is left as it is.
  if (u.old.quorum && !u.new_.quorum) {
    log::info(kPromoterTarget, "run: resource '{}' lost quorum", name);
    if (opts.on_quorum_loss == QuorumLossPolicy::Freeze) {
      log::warn(kPromoterTarget, "Freezing not supported on Windows");
    } else {
      list.stop();
    }
  } else if (!u.old.quorum && u.new_.quorum && opts.on_quorum_loss == QuorumLossPolicy::Freeze &&
             u.resource.role == velk::Role::Primary) {
    log::info(kPromoterTarget, "resource '{}' gained quorum, thawing Primary", name);
    log::warn(kPromoterTarget, "Thawing not supported on Windows");
  }
}

// A peer earlier in the preferred nodes than this node became up to date:
// this Primary hands the resource back.
void on_peer_device(const velk::PeerDevicePluginUpdate& u, const std::string& name,
                    const PromoterOptResource& opts, AgentList& list, Collaborators& env) {
  const auto& nodes = opts.preferred_nodes;
  if (nodes.empty() || opts.preferred_nodes_policy == PreferredNodesPolicy::StartOnly) return;
  // Only the step to `UpToDate` counts; a peer that was already up to date triggers nothing.
  if (u.old.peer_disk_state == velk::DiskState::UpToDate ||
      u.new_.peer_disk_state != velk::DiskState::UpToDate) {
    return;
  }
  if (u.resource.role != velk::Role::Primary) return;
  // The update identifies the peer by node id and volume, while the preferred nodes are names, so
  // the name is fetched from the resource.
  const velk::PeerDevice* pd = u.resource.get_peerdevice(u.peer_node_id, u.volume);
  if (pd == nullptr) {
    log::warn(kPromoterTarget, "Could not find peer device for resource '{}'", name);
    return;
  }
  const std::string peer_name = pd->conn_name;
  const size_t peer_pos = position_of(nodes, peer_name);
  if (peer_pos == nodes.size()) {
    log::debug(kPromoterTarget, "Peer '{}' was not found in preferred_nodes, continue", peer_name);
    return;
  }
  std::string node;
  try {
    node = env.node_name();
  } catch (const Error& e) {
    // Without its own name this node cannot compare places, so the services keep running here.
    log::warn(kPromoterTarget, "Could not determine 'uname -n': {}", e.message());
    return;
  }
  // With {a, b, c} and this node being b, peer a (0 < 1) stops the services and peer c (2) does
  // not. If this node is not listed its place is 3, and any listed peer wins.
  if (peer_pos < position_of(nodes, node)) {
    log::info(kPromoterTarget,
              "run: resource '{}' has a new preferred node ('{}'), stopping services locally "
              "('{}')",
              name, peer_name, node);
    list.stop();
  }
}

void on_connection(const velk::ConnectionPluginUpdate& u, AgentList& list) {
  if (u.old.peer_role == velk::Role::Secondary && u.new_.peer_role == velk::Role::Primary) {
    log::debug(kPromoterTarget, "{}: peer {} ({}) now Primary, migrating VMs now...",
               u.resource_name, u.peer_node_id, u.new_.conn_name);
    list.migrate_to(u.new_.conn_name);
  }
  // Only a Primary whose role becomes `Unknown` is reported as lost; an orderly change to
  // Secondary does nothing here. The name comes from the old state, in which the peer was still
  // known.
  if (u.old.peer_role == velk::Role::Primary && u.new_.peer_role == velk::Role::Unknown) {
    log::debug(kPromoterTarget,
               "{}: connection to peer {} ({}), lost, did it crash? Network outage? Hinting "
               "resource agents about the remote failure.",
               u.resource_name, u.peer_node_id, u.old.conn_name);
    list.node_lost(u.old.conn_name);
  }
}

}  // namespace

void log_stopped_before_start(const std::string& name) {
  log::info(kPromoterTarget, "run: resource '{}' not started, the daemon is stopping", name);
}

// Compares against the room left above `b`, because `a + b` itself would wrap before it could be
// tested.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// The check for zero guards the division; a product that would pass the maximum is held there.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > kU64Max / a ? kU64Max : a * b; }

// The tick type is signed, so a saturated 2^64 - 1 could turn into a negative sleep. The cap makes
// it the longest possible one instead.
Millis as_millis(uint64_t ms) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<Millis::rep>::max());
  return Millis(static_cast<Millis::rep>(std::min(ms, kMax)));
}

bool start_too_fast(Instant now, Instant last_start, uint64_t sleep_ms) {
  // A last start 3000 ms ago and a planned sleep of 2000 ms count as 5000 ms. Reaching the minimum
  // exactly is enough.
  return sat_add(elapsed_ms(now, last_start), sleep_ms) <
         static_cast<uint64_t>(kMinStartInterval.count());
}

void process_velk_event(const SharedUpdate& update, const PromoterConfig& cfg, PromoterState& state,
                        AgentList& list, Collaborators& env) {
  const std::string name = update->get_name();
  const auto found = cfg.resources.find(name);
  // Resources without an entry in the configuration are not the promoter's concern.
  if (found == cfg.resources.end()) return;
  const PromoterOptResource& opts = found->second;
  // The agent list logs every agent's failure itself and its stop,
  // migrate_to and node_lost always succeed: nothing is left to report.
  try {
    // The update type is chosen at compile time for each alternative; one without a branch here is
    // ignored.
    std::visit(
        [&](const auto& u) {
          using T = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<T, velk::ResourcePluginUpdate>) {
            on_resource(u, name, opts, state, list, env);
          } else if constexpr (std::is_same_v<T, velk::DevicePluginUpdate>) {
            on_device(u, name, opts, list);
          } else if constexpr (std::is_same_v<T, velk::PeerDevicePluginUpdate>) {
            on_peer_device(u, name, opts, list, env);
          } else if constexpr (std::is_same_v<T, velk::ConnectionPluginUpdate>) {
            on_connection(u, list);
          }
        },
        update->value());
  } catch (const Error&) {
  }
}

uint64_t get_sleep_before_promote_ms(const velk::Resource& resource,
                                     const std::vector<std::string>& preferred_nodes,
                                     QuorumLossPolicy on_quorum_loss, uint32_t factor,
                                     Collaborators& env) {
  uint64_t sleep_disk_s = 0;
  // With no devices in the update, the admin tool is asked instead. A line that is exactly `none`
  // scores 6, the same as a diskless device.
  if (resource.devices.empty()) {
    try {
      const auto lines = env.backing_devices(resource.name);
      if (std::find(lines.begin(), lines.end(), "none") != lines.end()) sleep_disk_s = 6;
    } catch (const Error&) {
      // Without the tool's answer the disks count as good.
    }
  } else {
    // The worst disk decides and scores are not added up: one `UpToDate` and one `Inconsistent`
    // device give 3.
    for (const auto& d : resource.devices)
      sleep_disk_s = std::max(sleep_disk_s, disk_score(d.disk_state));
  }
  uint64_t sum = sat_add(sleep_disk_s, get_preferred_nodes_sleep_s(preferred_nodes, env));
  if (on_quorum_loss == QuorumLossPolicy::Freeze && resource.role == velk::Role::Secondary) {
    sum = sat_add(sum, 2);
  }
  // The sum is in seconds. A `Consistent` disk (1), third place (2) and a Secondary under `Freeze`
  // (2) make 5, so 5000 ms with factor 1 and 10000 ms with factor 2. A factor of 0 removes the
  // delay.
  return sat_mul(sat_mul(sum, 1000), factor);
}

uint64_t get_preferred_nodes_sleep_s(const std::vector<std::string>& preferred_nodes,
                                     Collaborators& env) {
  std::string node;
  try {
    node = env.node_name();
  } catch (const Error& e) {
    log::warn(kPromoterTarget, "Could not determine 'uname -n': {}", e.message());
    // The same delay as for first place, so an unknown name does not hold up a start.
    return 0;
  }
  // The place in the list is the delay in seconds: 0 for the first node or an empty list, the
  // list's length for a node that is not in it.
  return position_of(preferred_nodes, node);
}

std::vector<std::string> get_backing_devices(const std::string& resource) {
  platform::Command cmd;
  cmd.program = "velkadm";
  cmd.args = {"sh-ll-dev", resource};
  cmd.std_in = platform::Stdio::Null;
  // A tool that hangs must hold neither the promoter nor the daemon's stop:
  // it has a limit, and the stop ends it (either way the score is 0).
  const platform::Output out = wait_timeout_interruptible::run_tool(cmd);
  if (!out.status.success()) {
    throw Error(fmt::format("'velkadm sh-ll-dev {}' not executed successfully", resource));
  }
  utf8::check(out.out);
  std::vector<std::string> lines;
  size_t at = 0;
  // Splits at line feeds without adding an empty line after a final one: `a\nb\n` gives two lines,
  // and `a\n\nb` gives three with an empty one in the middle. Empty output gives no lines.
  while (at < out.out.size()) {
    size_t end = out.out.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = out.out.size();
    std::string line = out.out.substr(at, end - at);
    // A carriage return is dropped only as part of a line ending, so an unterminated last line
    // keeps its own.
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

}  // namespace zundar::plugin::promoter
