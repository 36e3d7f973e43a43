// The cluster options of one run, and the hooks that would hand a command to
// other nodes or leave the reload to the service manager. This system works
// on the local node only and always reloads through the control pipe.
#pragma once

#include <string>
#include <vector>

namespace zundarctl {

// Accepted and carried; no command looks at them yet.
struct ClusterConf {
  std::string context;
  std::vector<std::string> nodes;
  bool local = false;
};

// Whether a command is to be run on other nodes: never.
inline bool do_remote(const ClusterConf&) { return false; }

// Whether the service manager reloads the daemon by itself: never.
inline bool has_autoload() { return false; }

}  // namespace zundarctl
