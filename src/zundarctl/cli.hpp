// The control program's command line: its definition, the value checks and
// the parsed options of one run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zundarctl {

inline constexpr const char* kProgramName = "zundarctl";
inline constexpr const char* kProgramVersion = "1.11.0-rc.1";

// The fixed values of `edit --type` and of `generate-completion`'s shell: the
// command line accepts these, and the completion scripts offer them.
inline const std::vector<std::string> kPluginTypes{"promoter", "prometheus", "agentx", "umh",
                                                   "debugger"};
inline const std::vector<std::string> kShells{"zsh", "bash", "fish", "powershell", "elvish"};

// Everything one run was asked to do. `subcommand` is empty when none was
// given (the status report of all enabled snippets).
struct CommandLine {
  std::string config = "zundar.toml";
  std::string context = "default";
  std::vector<std::string> nodes;  // empty items dropped
  bool local = false;

  std::string subcommand;
  std::vector<std::string> configs;
  bool now = false;
  bool disabled = false;
  bool force = false;
  bool verbose = false;
  bool json = false;
  std::vector<std::string> resources;
  bool with_targets = false;
  std::string type = "promoter";
  uint32_t delay = 20;
  bool keep_masked = false;
  bool unmask = false;
  std::string until;
  std::string shell = "bash";
};

// The check of --delay: an unsigned 32-bit decimal number above 0. Gives the
// refusal text, or an empty text when the value is good.
std::string has_positive_u32(const std::string& text);

// The command-line definition, bound to `cl`.
std::unique_ptr<CLI::App> get_app(CommandLine& cl);

// Reads the arguments (without the program name). Help, version and usage
// errors are written by the reader; the result is then the exit code the
// program ends with (0 for help and version, 2 for a usage error).
struct ParseOutcome {
  std::optional<CommandLine> command_line;
  int exit_code = 0;
};
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace zundarctl
