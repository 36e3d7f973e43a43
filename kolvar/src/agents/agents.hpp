// The table of agents. A new agent is one file pair in this folder and one
// line in agents.cpp.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"

namespace kolvar {

using AgentRunner = OcfStatus (*)(const std::vector<EnvVar>& env, std::string_view action);

struct AgentEntry {
  std::string_view name;
  AgentRunner run;
};

// Reads the agent's record, builds the agent and runs the action: the
// record's required keys are needed whatever the action.
template <class Config, class Agent>
OcfStatus run_agent(const std::vector<EnvVar>& env, std::string_view action) {
  const Agent agent = Agent::make(get_config_from_env<Config>(env));
  return agent.run(action);
}

// In lookup order; the first entry whose name equals the agent name wins.
std::span<const AgentEntry> agent_table();

}  // namespace kolvar
