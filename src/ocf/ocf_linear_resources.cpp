/*
 * Runs a list of agent actions as one resource. The constructor turns the configured strings into
 * actions_, which keeps its order from then on, and each operation walks that vector forwards, or
 * backwards when undoing. start() and monitor() share one policy: a real failure stops the whole
 * list and is then rethrown under a fixed text, while RunAborted leaves at once without stopping
 * anything. The other agent runs mostly pass over failures so that one bad entry does not hide the
 * rest.
 */
#include "ocf/ocf_linear_resources.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "config/promoter_config.hpp"
#include "util/log.hpp"

namespace zundar::ocf {

// The body reads options_, not the parameter, which has been moved from by then. An entry that
// throws ends construction.
OcfLinearResources::OcfLinearResources(const std::vector<std::string>& ocf_config,
                                       const std::string& name, OcfRunOptions options)
    : options_(std::move(options)) {
  const std::vector<std::string> all = entries(ocf_config, name);
  actions_.reserve(all.size());
  for (const auto& entry : all) actions_.emplace_back(entry, options_);
}

// The constructor and check_entries() both build their list here, so what is checked is what is
// run. The name goes in verbatim: for "web" and one configured entry "x" the list is
// "ocf:ostrel:guard token=web", "ocf:ostrel:velk velk_resource=web", "x".
std::vector<std::string> OcfLinearResources::entries(const std::vector<std::string>& ocf_config,
                                                     const std::string& name) {
  std::vector<std::string> all;
  all.reserve(ocf_config.size() + 2);
  all.push_back(fmt::format("ocf:ostrel:guard token={}", name));
  all.push_back(fmt::format("ocf:ostrel:velk velk_resource={}", name));
  all.insert(all.end(), ocf_config.begin(), ocf_config.end());
  return all;
}

void OcfLinearResources::check_entries(const std::vector<std::string>& ocf_config,
                                       const std::string& name) {
  // The guard's and the Velk agent's entries hold the name: a quote in it
  // fails their runs too.
  for (const auto& entry : entries(ocf_config, name)) {
    try {
      // The first refused entry ends the check, and the resource's name is added to its error.
      OcfAction::check_entry(entry);
    } catch (Error& e) {
      throw std::move(e).context(
          fmt::format("The start list of the promoter resource '{}' holds an entry that the "
                      "agent runner refuses",
                      name));
    }
  }
}

OcfLinearResources::OcfLinearResources(const plugin::promoter::PromoterOptResource& resource,
                                       const std::string& name, OcfRunOptions options)
    : OcfLinearResources(resource.start, name, std::move(options)) {}

// Nothing is caught here: an entry that throws leaves the later ones unprepared.
void OcfLinearResources::prepare() {
  for (auto& a : actions_) a.prepare();
}

void OcfLinearResources::shutdown() {
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) it->shutdown();
}

// A run that the daemon's stop cut short, or did not start, says nothing
// about the agent: the operations below neither log it as the agent's
// failure nor act on it (no stop of the list), and start no further agent.

void OcfLinearResources::start() {
  for (auto& a : actions_) {
    try {
      a.start();
    } catch (const RunAborted&) {
      throw;
    } catch (const std::exception& e) {
      log::warn(kTarget, "Starting resource failed: {}", e.what());
      // Stops every entry, including those not reached yet: if the second of three fails, the
      // third, second and first are stopped in that order. The cause is in the log only; the
      // caller gets the fixed text.
      stop();
      throw Error("Failed to start resource");
    }
  }
}

void OcfLinearResources::stop() {
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    try {
      it->stop();
    } catch (const RunAborted&) {
      log::debug(kTarget, "Stopping resource given up: {}", RunAborted().message());
      // Entries nearer the front are left as they are.
      return;
    } catch (const std::exception& e) {
      log::warn(kTarget, "Stopping resource failed: {}", e.what());
    }
  }
}

void OcfLinearResources::monitor() {
  // Must come before the loop, because a failed monitor stops the list. One masked entry is enough
  // to skip all of them.
  if (is_masked()) {
    log::debug(kTarget, "Resource is masked, not monitoring it.");
    return;
  }
  for (auto& a : actions_) {
    try {
      a.monitor();
    } catch (const RunAborted&) {
      throw;
    } catch (const std::exception& e) {
      log::trace(kTarget, "Resource {} {} was found not running, error is {}\n", a.prog(), a.args(),
                 e.what());
      stop();
      throw Error("Resource failed");
    }
  }
}

// Failures are swallowed, so the list can end up partly masked; is_masked() still reports true
// then.
void OcfLinearResources::mask() {
  for (auto& a : actions_) {
    try {
      a.mask();
    } catch (const RunAborted&) {
      return;
    } catch (const std::exception&) {
    }
  }
}

// An entry that stays masked after a failure here keeps monitor() off for the whole list.
void OcfLinearResources::unmask() {
  for (auto& a : actions_) {
    try {
      a.unmask();
    } catch (const RunAborted&) {
      return;
    } catch (const std::exception&) {
    }
  }
}

bool OcfLinearResources::is_masked() {
  for (auto& a : actions_) {
    if (a.is_masked()) return true;
  }
  return false;
}

// Two entries described as "a" and "b" give "\n  a\n  b\n\n".
std::string OcfLinearResources::describe() {
  std::string text = "\n";
  for (auto& a : actions_) {
    text += "  ";
    text += a.describe();
    text += "\n";
  }
  text += "\n";
  return text;
}

void OcfLinearResources::print_status() {
  std::FILE* out = options_.status_out ? options_.status_out : stdout;
  std::fputs("\n", out);
  for (auto& a : actions_) {
    std::fputs("  ", out);
    // Pushes the indent out first, so it stays ahead of output that does not pass through this
    // buffer.
    std::fflush(out);
    try {
      a.print_status();
    } catch (const std::exception&) {
    }
  }
  std::fputs("\n", out);
  std::fflush(out);
}

// One action may yield several states; they are joined in list order.
std::vector<OcfState> OcfLinearResources::ocf_state() {
  std::vector<OcfState> states;
  states.reserve(actions_.size());
  for (auto& a : actions_) {
    auto s = a.ocf_state();
    states.insert(states.end(), std::make_move_iterator(s.begin()),
                  std::make_move_iterator(s.end()));
  }
  return states;
}

void OcfLinearResources::migrate_to(const std::string& dst_node_name) {
  for (auto& a : actions_) {
    try {
      a.migrate_to(dst_node_name);
    } catch (const RunAborted&) {
      return;
    } catch (const std::exception& e) {
      log::warn(kTarget, "Cannot migrate VM to node {} error is: {}", dst_node_name, e.what());
    }
  }
}

void OcfLinearResources::node_lost(const std::string& lost_node_name) {
  for (auto& a : actions_) {
    try {
      a.node_lost(lost_node_name);
    } catch (const RunAborted&) {
      return;
    } catch (const std::exception&) {
      log::warn(kTarget, "Cannot inform resource about lost node {}", lost_node_name);
    }
  }
}

// The count includes the two built-in entries: 1 starts the guard alone, 2 adds the Velk agent, 3
// the first configured entry. A count beyond the list starts everything.
void OcfLinearResources::start_until(size_t n) {
  for (auto& a : actions_) {
    if (n == 0) break;
    // Counted before the attempt, so a failed start uses up its place too.
    --n;
    try {
      a.start();
    } catch (const RunAborted&) {
      return;
    } catch (const std::exception& e) {
      log::warn(kTarget, "Starting resource failed, ignoring it for now: {}", e.what());
    }
  }
}

}  // namespace zundar::ocf
