// Shell completion scripts, generated from the command-line definition.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace zundarctl {

// The script that makes `shell` ("bash", "zsh", "fish", "powershell" or
// "elvish") complete the subcommands, options and fixed values of `app`.
std::string completion_script(const CLI::App& app, const std::string& shell);

}  // namespace zundarctl
