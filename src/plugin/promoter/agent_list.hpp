// The promoter's view of a resource's ordered agent list, and the
// collaborators it is handed: everything that reaches outside the promoter's
// thread goes through them, so the decisions and the loop can be driven by
// tests without processes or real time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ocf/ocf.hpp"
#include "plugin/promoter/clock.hpp"

namespace zundar::plugin::promoter {

// A resource's ordered agent list, as the promoter drives it: start, stop,
// monitor, migrate_to and node_lost.
using AgentList = ocf::OcfResources;

struct Collaborators {
  // This node's name; throws `Error`.
  std::function<std::string()> node_name;
  // The admin tool's lines for a resource's backing devices; throws `Error`.
  std::function<std::vector<std::string>(const std::string& resource)> backing_devices;
  // Builds the ordered agent list of a resource from its `start` entries;
  // throws `Error` for an entry the runner rejects.
  std::function<std::unique_ptr<AgentList>(const std::vector<std::string>& start,
                                           const std::string& resource)>
      make_agent_list;
  // Whether the daemon is stopping.
  std::function<bool()> is_aborted;
  std::shared_ptr<Clock> clock;
};

}  // namespace zundar::plugin::promoter
