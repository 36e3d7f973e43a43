#include "agents.hpp"

#include "guard.hpp"
#include "hyper_v.hpp"
#include "velk.hpp"

namespace kolvar {

std::span<const AgentEntry> agent_table() {
  static constexpr AgentEntry table[] = {
      {"velk", &run_agent<VelkConfig, Velk>},
      {"guard", &run_agent<GuardConfig, Guard>},
      {"hyper-v", &run_agent<HyperVConfig, HyperV>},
  };
  return table;
}

}  // namespace kolvar
