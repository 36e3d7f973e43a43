// The program's entry: agent and action from the program name or the
// arguments, the agent's configuration from the environment, the action, and
// the exit code with the error's log line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_config.hpp"
#include "platform/system.hpp"
#include "resource_agent.hpp"

namespace kolvar {

using Args = std::vector<zundar::platform::OsText>;

// The last component of argument 0's path, extension included; none when
// argument 0 is missing or has no last component ("", "a/..", "/").
std::optional<std::string> prog(const Args& args);

// (agent name, action), both lower-cased; OcfErrArgs when one is missing.
std::pair<std::string, std::string> get_resource_and_action(const Args& args);

OcfStatus parse_args_and_run(const Args& args, const std::vector<EnvVar>& env);

// The whole run; returns the exit code.
int main_entry(int argc, char** argv);

}  // namespace kolvar
