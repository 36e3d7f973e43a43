// Runs an outside tool for an agent: an argument vector (each value one
// argument, whatever it holds), standard input empty, standard output and
// standard error read at the same time and decoded as UTF-8 with U+FFFD for
// invalid bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvar {

struct ToolOutput {
  // Empty when the tool did not end with an exit code.
  std::optional<int> code;
  std::string out;
  std::string err;
  bool success() const { return code == 0; }
};

struct Tool {
  // What to start; a bare name is looked up as the system looks up commands.
  std::string program;
  // How messages name the tool ("powershell" for "powershell.exe").
  std::string name;
};

// Fails with OcfErrInstalled "Couldn't execute <name>, is it installed at
// all? (error message is <system text>)" when the tool cannot be run.
// `env` is added to the child's environment only (values other nodes wrote
// reach a script this way, as data rather than script text).
ToolOutput run_tool(const Tool& tool, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {});

// As run_tool, for tools whose agents word the failure to start them in a
// message of their own: OcfErrInstalled with `cannot_run(system text)`.
ToolOutput run_tool_or(const Tool& tool, const std::vector<std::string>& args,
                       const std::function<std::string(std::string_view system_text)>& cannot_run);

// powershell.exe with exactly the two arguments "-command" and the script.
ToolOutput run_powershell(const std::string& script,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// A value written between double quotes in a PowerShell script: a backtick
// goes before each backtick, dollar and double quote, the typographic double
// quotes included, so the value stays one literal string.
std::string powershell_quote_body(std::string_view value);

// Windows passes a child its whole command line as one text of at most
// 32,767 UTF-16 code units, the terminating NUL included; a longer one
// cannot be started at all.
inline constexpr size_t kCommandLineLimit = 32767;

// The UTF-16 code units `arg` takes on a Windows command line, quoted as the
// process facility quotes it (platform::windows_quoted_argument).
size_t command_line_units(std::string_view arg);
// The units of the whole command line for `tool` and `args`, the
// terminating NUL included: the program in double quotes, then each
// argument after a blank.
size_t command_line_units(const Tool& tool, const std::vector<std::string>& args);

// An exit code as messages show it: decimal, or lower-case hexadecimal with
// "0x" when its top bit is set (a Windows status such as 0xc0000005).
std::string exit_code_text(int code);

}  // namespace kolvar
