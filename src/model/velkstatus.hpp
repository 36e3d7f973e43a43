// The configuration of one replicated resource as `velksetup show` prints
// it, defaults included: the few options the programs look at.
#pragma once

#include <string>
#include <vector>

namespace zundar::velkstatus {

// Option values are kept as the tool prints them, uninterpreted.
struct Options {
  bool auto_promote = false;
  std::string quorum;
  std::string on_no_quorum;
  std::string on_suspended_primary_outdated;
  std::string on_no_data_accessible;
  bool operator==(const Options&) const = default;
};

struct Net {
  std::string rr_conflict;
  std::string fencing;
  bool operator==(const Net&) const = default;
};

struct Connection {
  Net net;
  bool operator==(const Connection&) const = default;
};

struct Resource {
  std::string resource;
  Options options;
  std::vector<Connection> connections;  // in the tool's order
  bool operator==(const Resource&) const = default;
};

// Runs `velksetup show --show-defaults --json <name>` and reads the one
// resource it prints. Fails with the system's error when the tool cannot be
// started, "'velksetup show' not executed successfully" when it fails, the
// decoding or JSON reader's error for output that does not fit, and "res
// name to check ('{}') and velksetup show output ('{}') did not match" when
// it shows another resource.
Resource get(const std::string& name);

}  // namespace zundar::velkstatus
