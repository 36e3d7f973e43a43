// The status report of the configured plugins, as terminal text and as
// compact JSON.
#pragma once

#include <string>
#include <vector>

#include "config/local_address.hpp"
#include "model/primary.hpp"
#include "ocf/ocf.hpp"
#include "plugin/systemd.hpp"

namespace zundarctl {

enum class Format { Terminal = 0, Json = 1 };

using zundar::systemd::UnitActiveState;

struct PromoterStatus {
  std::string velk_resource;
  std::string path;
  zundar::velk::PrimaryOn primary_on = zundar::velk::PrimaryOn::None{};
  std::vector<zundar::ocf::OcfState> ocf_state;
};

struct PrometheusStatus {
  std::string path;
  zundar::config::LocalAddress address;
  UnitActiveState status = UnitActiveState::Active;
};

struct DebuggerStatus {
  std::string path;
  UnitActiveState status = UnitActiveState::Active;
};

struct UMHStatus {
  std::string path;
  UnitActiveState status = UnitActiveState::Active;
};

struct AgentXStatus {
  std::string path;
  std::string address;
  UnitActiveState status = UnitActiveState::Active;
};

struct Status {
  std::vector<PromoterStatus> promoter;
  std::vector<PrometheusStatus> prometheus;
  std::vector<DebuggerStatus> debugger;
  std::vector<UMHStatus> umh;
  std::vector<AgentXStatus> agentx;

  // One line, keys in declaration order, no line end. Fails with "path
  // contains invalid UTF-8 characters".
  std::string json() const;
  // With `verbose`, the metrics endpoint's addresses are tried.
  std::string terminal(bool verbose) const;
  std::string format(Format f, bool verbose) const;
};

}  // namespace zundarctl
