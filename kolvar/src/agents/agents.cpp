#include "agents.hpp"

#include "filesystem.hpp"
#include "guard.hpp"
#include "hyper_v.hpp"
#include "ipaddr2.hpp"
#include "velk.hpp"

namespace kolvar {

std::span<const AgentEntry> agent_table() {
  static constexpr AgentEntry table[] = {
      {"velk", &run_agent<VelkConfig, Velk>},
      {"guard", &run_agent<GuardConfig, Guard>},
      {"hyper-v", &run_agent<HyperVConfig, HyperV>},
      {"filesystem", &run_agent<FilesystemConfig, Filesystem>},
      {"ipaddr2", &run_agent<IPAddr2Config, IPAddr2>},
  };
  return table;
}

}  // namespace kolvar
