/*
 * Drives the agent lists of promoter resources straight from the control program, and asks net.exe
 * to stop and start the service. Configuration is read anew by each command, and build_list turns
 * a promoter resource into an OcfLinearResources that can report its state, stop, start, mask or
 * unmask. A resource whose list cannot be built is reported and passed over, so the others are
 * still handled. An eviction takes two readings: the snippets give the names and their order, then
 * do_evict_or_unmask_resource looks each name up in zundar.toml and acts on that entry.
 */
#include "promoter_ops.hpp"

#include <fmt/format.h>

#include <deque>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "config/config.hpp"
#include "console.hpp"
#include "model/primary.hpp"
#include "ocf/ocf_linear_resources.hpp"
#include "platform/process.hpp"
#include "snippets.hpp"
#include "util/debug_fmt.hpp"

namespace zundarctl {

using zundar::Error;
using zundar::ocf::OcfLinearResources;
using zundar::plugin::promoter::PromoterOptResource;
using zundar::plugin::promoter::SystemdFailureAction;
using zundar::velk::PrimaryOn;

namespace {

// The agent list of a resource, or nothing after `label` and the failure
// were written to standard error. With `every_run`, a list with an entry that
// no run could start (its words do not split) is refused like a malformed
// one: its report would only fail. A stop, a mask or a start still takes
// such a list, whose other agents run.
std::optional<OcfLinearResources> build_list(const PromoterOptResource& res,
                                             const std::string& name, std::string_view label,
                                             bool every_run = false) {
  try {
    if (every_run) {
      for (const auto& entry : OcfLinearResources::entries(res.start, name)) {
        zundar::ocf::OcfAction::check_entry(entry);
      }
    }
    return OcfLinearResources(res, name);
  } catch (const Error& e) {
    // A line of its own: whatever is written next starts on a new line.
    std::cerr << fmt::format("couldn't parse {} {:#} error is {}\n", label, zundar::dbg(res),
                             e.message());
    return std::nullopt;
  }
}

bool is_remote(const PrimaryOn& p) { return std::holds_alternative<PrimaryOn::Remote>(p.value()); }

}  // namespace

void real_sleep(std::chrono::seconds s) { std::this_thread::sleep_for(s); }

Status status(const std::vector<std::string>& paths, const std::vector<std::string>& resources,
              const ClusterConf&, std::vector<std::string>& left_out) {
  Status st;
  for (const auto& path : paths) {
    const auto cfg = read_config(path);
    for (const auto& promoter : cfg.plugins.promoter) {
      for (const auto& [name, res] : promoter.resources) {
        // An empty filter takes every resource. The filter concerns promoter resources alone: the
        // plugins collected further down are reported whatever names were given.
        if (!resources.empty() &&
            std::find(resources.begin(), resources.end(), name) == resources.end()) {
          continue;
        }
        PrimaryOn primary = zundar::velk::get_primary(name);
        auto list = build_list(res, name, "config", true);
        if (!list) {
          left_out.push_back(name);
          continue;
        }
        st.promoter.push_back({name, path, std::move(primary), list->ocf_state()});
      }
    }
    for (const auto& p : cfg.plugins.prometheus) st.prometheus.push_back({path, p.address});
    // These plugins add nothing but the snippet's path, so one entry is made for each time the
    // plugin is configured.
    for (size_t i = 0; i < cfg.plugins.debugger.size(); ++i) st.debugger.push_back({path});
    for (size_t i = 0; i < cfg.plugins.umh.size(); ++i) st.umh.push_back({path});
    for (const auto& a : cfg.plugins.agentx) st.agentx.push_back({path, a.address});
  }
  return st;
}

void restart(const std::vector<std::string>&, bool, const ClusterConf&) {
  // Each net.exe is waited for, so the start is not asked for until the stop command has ended.
  for (const char* verb : {"stop", "start"}) {
    // Text still in this program's buffers would otherwise appear after what net.exe writes.
    std::cout.flush();
    std::cerr.flush();
    zundar::platform::Command cmd;
    cmd.program = "net.exe";
    cmd.args = {verb, "zundar"};
    // The service may not have been running, or may fail to start: net.exe
    // tells the operator itself, and its exit code is not ours to judge.
    zundar::platform::Child::spawn(cmd).wait();
  }
}

// A name that no promoter in zundar.toml holds changes nothing and raises no error. The file name
// is relative, so it depends on the working directory, which the program's start-up tries to set
// to the application's own.
void do_evict_or_unmask_resource(const std::string& name, bool unmask) {
  // The daemon's own configuration, whatever -c named.
  const auto cfg = zundar::config::read_config("zundar.toml");
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [res_name, res] : promoter.resources) {
      if (res_name != name) continue;
      auto list = build_list(res, res_name, "opt_res");
      if (!list) continue;
      if (unmask) {
        list->unmask();
        try {
          list->start();
        } catch (const Error&) {
          // Reported by the list; an eviction goes on either way.
        }
      } else {
        // Masked before the stop, so that the agents are not started again in between; the branch
        // above unmasks before it starts for the matching reason.
        list->mask();
        list->stop();
      }
    }
  }
}

// A failed start does not keep the later names from their turn, but an error from reading the
// configuration or from unmasking ends the loop.
void evict_unmask_and_start(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::cout << fmt::format("Re-enabling {}\n", name);
    std::cout.flush();
    do_evict_or_unmask_resource(name, true);
  }
}

void evict_resource(const std::string& name, uint32_t delay, const Sleeper& sleep) {
  PrimaryOn primary = zundar::velk::get_primary(name);
  if (std::holds_alternative<PrimaryOn::None>(primary.value())) {
    std::cout << fmt::format("Sorry, resource state for '{}' unknown, ignoring\n", name);
    return;
  }
  if (const auto* remote = std::get_if<PrimaryOn::Remote>(&primary.value())) {
    std::cout << fmt::format("Active on '{}', nothing to do on this node, ignoring\n",
                             remote->connection);
    return;
  }
  do_evict_or_unmask_resource(name, false);
  bool wrote = false;
  // Signed and wider than delay, because the count has to pass below zero to end. A delay of 2
  // checks at 2, 1 and 0, prints "2..1..0" and sleeps twice; a delay of 0 checks once and does not
  // sleep.
  for (int64_t i = delay; i >= 0; --i) {
    if (is_remote(zundar::velk::get_primary(name))) break;
    std::cout << i << (i > 0 ? ".." : "");
    std::cout.flush();
    if (!std::cout) throw Error("Could not flush stdout");
    wrote = true;
    if (i > 0) sleep(std::chrono::seconds(1));
  }
  // When another node had taken over by the first check, no number was printed and there is no
  // line to end.
  if (wrote) std::cout << '\n';
  // Asked afresh, since the state may have changed after the last check of the countdown.
  primary = zundar::velk::get_primary(name);
  if (std::holds_alternative<PrimaryOn::Local>(primary.value())) {
    std::cout << "Local node still VELK Primary, not all services stopped in time locally\n";
  } else if (const auto* remote = std::get_if<PrimaryOn::Remote>(&primary.value())) {
    std::cout << fmt::format("Node '{}' took over\n", remote->connection);
  } else {
    std::cout << "Unfortunately no other node took over, resource in unknown state\n";
  }
}

void evict(const std::vector<std::string>& paths, bool force, bool keep_masked, bool unmask,
           uint32_t delay, const Sleeper& sleep) {
  // All names are gathered before the first eviction, so a file refused below leaves every
  // resource untouched.
  std::deque<std::string> order;
  for (const auto& path : paths) {
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    const auto cfg = read_config(path);
    if (cfg.plugins.promoter.empty()) continue;
    std::cout << path << ":\n";
    if (!force && nr_plugins(cfg) != cfg.plugins.promoter.size()) {
      throw Error(fmt::format("Config file '{}' contains mixed promoter and other plugins", path));
    }
    for (const auto& promoter : cfg.plugins.promoter) {
      if (!force && promoter.resources.size() > 1) {
        throw Error(
            fmt::format("Promoter in config file '{}' responsible for multiple resources", path));
      }
      for (const auto& [name, res] : promoter.resources) {
        // Resources whose demotion failure would take the node down go last.
        if (res.on_velk_demote_failure == SystemdFailureAction::None) {
          // Putting these in front also reverses them among themselves: A (None), B (another
          // action), C (None) gives C, A, B.
          order.push_front(name);
        } else {
          order.push_back(name);
        }
      }
    }
  }
  const std::vector<std::string> names(order.begin(), order.end());
  if (unmask) {
    evict_unmask_and_start(names);
    return;
  }
  for (const auto& name : names) {
    std::optional<Error> failure;
    try {
      evict_resource(name, delay, sleep);
    } catch (const Error& e) {
      // Kept rather than thrown at once, so that the resource is unmasked and started again first.
      // The names after it are then not evicted.
      failure = e;
    }
    // Also reached when evict_resource left early because the resource was active elsewhere or its
    // state unknown.
    if (!keep_masked) evict_unmask_and_start({name});
    if (failure) throw std::move(*failure);
  }
}

size_t start_until_num(const PromoterOptResource& res, const std::string& until) {
  std::string_view digits = until;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // Any value of the word size counts as a number; a larger one is looked
    // up as a name like any other text.
    size_t value = 0;
    bool fits = true;
    for (char c : digits) {
      const auto d = static_cast<size_t>(c - '0');
      // Tests for overflow before it happens. If the maximum were 255, a value of 25 could take a
      // 5, as (255 - 5) / 10 is 25, but not a 6, as 249 / 10 is 24.
      if (value > (std::numeric_limits<size_t>::max() - d) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + d;
    }
    if (fits) return value;
  }
  for (size_t p = 0; p < res.start.size(); ++p) {
    // One turns the index into a count, two more stand for the guard and velk agents ahead of the
    // entries: the second entry has p = 1 and gives 4. The whole entry must match, and the first
    // of equal ones wins.
    if (res.start[p] == until) return p + 3;
  }
  throw Error(
      fmt::format("Could not find OCF resource '{}' in start list, try using numbers", until));
}

void start_until(const std::vector<std::string>& paths, const std::string& until) {
  if (paths.empty()) throw Error("Could not get disabled snippet file");
  const std::string& path = paths.front();
  zundar::config::Config cfg;
  try {
    cfg = read_config(path);
  } catch (const Error&) {
    throw Error(fmt::format("File '{}' does not exist", path));
  }
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [name, res] : promoter.resources) {
      // Worked out before anything of this resource is stopped, so an unknown name leaves its
      // agents as they are.
      const size_t n = start_until_num(res, until);
      auto list = build_list(res, name, "config");
      if (!list) continue;
      std::cerr << fmt::format("stopping {:#} ...\n", zundar::dbg(res));
      // Everything is stopped first, so that agents beyond the first n do not stay up from an
      // earlier start.
      list->stop();
      std::cerr << fmt::format("starting first {} service entries ...\n", n);
      list->start_until(n);
    }
  }
}

// Works on the snippets' own text, not zundar.toml: disable calls this after its renames and the
// reload, with the paths of the disabled files.
void stop_targets(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const auto cfg = read_config(path);
    for (const auto& promoter : cfg.plugins.promoter) {
      for (const auto& [name, res] : promoter.resources) {
        auto list = build_list(res, name, "opt_res");
        if (!list) continue;
        std::cerr << fmt::format("stopping {:#} ...\n", zundar::dbg(res));
        list->stop();
      }
    }
  }
}

}  // namespace zundarctl
