// The commands that act on the daemon's service and on the agent lists of
// promoter resources: status collection, restart, evict and start-until.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cluster.hpp"
#include "config/promoter_config.hpp"
#include "status.hpp"

namespace zundarctl {

// Waits between the checks of an eviction's countdown; tests hand in their
// own.
using Sleeper = std::function<void(std::chrono::seconds)>;
void real_sleep(std::chrono::seconds s);

// The status of the snippets' plugins. A promoter resource whose agent list
// cannot be built is reported on standard error and left out; its name goes
// into `left_out`.
Status status(const std::vector<std::string>& paths, const std::vector<std::string>& resources,
              const ClusterConf& cluster, std::vector<std::string>& left_out);

void restart(const std::vector<std::string>& paths, bool with_targets, const ClusterConf& cluster);

void evict(const std::vector<std::string>& paths, bool force, bool keep_masked, bool unmask,
           uint32_t delay, const Sleeper& sleep = real_sleep);
void evict_resource(const std::string& name, uint32_t delay, const Sleeper& sleep = real_sleep);
// Masks and stops (or, with `unmask`, unmasks and starts) the agent list of
// the resource `name` as "zundar.toml" configures it.
void do_evict_or_unmask_resource(const std::string& name, bool unmask);
void evict_unmask_and_start(const std::vector<std::string>& names);

void start_until(const std::vector<std::string>& paths, const std::string& until);
// How many agents of the resource's list to start for `until`: a number as
// given, or the position of the start entry equal to `until` plus the guard
// and velk agents.
size_t start_until_num(const zundar::plugin::promoter::PromoterOptResource& res,
                       const std::string& until);

}  // namespace zundarctl
