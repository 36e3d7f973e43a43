// The promoter's view of a resource's ordered agent list, and the
// collaborators it is handed: everything that reaches outside the promoter's
// thread goes through them, so the decisions and the loop can be driven by
// tests without processes or real time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/promoter/clock.hpp"

namespace zundar::plugin::promoter {

// What the promoter drives of a resource's agent list. Every operation fails
// by throwing `Error`.
class AgentList {
 public:
  virtual ~AgentList() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void monitor() = 0;
  virtual void migrate_to(const std::string& dst_node_name) = 0;
  virtual void node_lost(const std::string& lost_node_name) = 0;
};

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
