/*
 * Turns one run into an agent, an action and an exit code. main_entry sets up the process and the
 * log, then parse_args_and_run finds the agent in agent_table() and runs it. The agent's name
 * comes from argument 0, or from argument 1 when the program is called as kolvar itself. Bad
 * arguments travel as OcfError up to main_entry, which logs them and returns their exit code.
 */
#include "program.hpp"

#include "agent_log.hpp"
#include "agents/agents.hpp"
#include "base/utf8.hpp"
#include "text.hpp"

namespace kolvar {

namespace {

constexpr std::string_view kHelp =
    "Could not get resource agent name as first parameter to kolvar.\n"
    "\n"
    "If a link does not exist you can create it by running\n"
    "\n"
    "    mklink /h new_ra.exe kolvar.exe\n"
    "\n"
    "from a cmd shell (under Windows)\n"
    "If you are running this on linux, do\n"
    "\n"
    "    ln -s kolvar new_ra\n"
    "\n"
    "Note: The Windows installer should have done that for you already.";

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Never returns, so callers may dereference an optional right after testing it, and
// parse_args_and_run needs no return after its loop.
[[noreturn]] void args_error(std::string msg) {
  throw OcfError::make(OcfStatus::OcfErrArgs, std::move(msg));
}

// Argument `i` lower-cased, none when missing.
std::optional<std::string> lowered_arg(const Args& args, size_t i) {
  if (i >= args.size()) return std::nullopt;
  if (!args[i].valid) args_error("Argument " + std::to_string(i) + " is not valid text");
  return zundar::utf8::to_lower(args[i].text);
}

}  // namespace

std::optional<std::string> prog(const Args& args) {
  if (args.empty() || !args[0].valid) return std::nullopt;
  std::string_view p = args[0].text;
#ifdef _WIN32
  // A drive prefix ("C:") is no file name.
  if (p.size() >= 2 && p[1] == ':') p.remove_prefix(2);
#endif
  // Trailing separators and "." components do not count.
  for (;;) {
    while (!p.empty() && is_separator(p.back())) p.remove_suffix(1);
    size_t k = p.size();
    while (k > 0 && !is_separator(p[k - 1])) --k;
    std::string_view last = p.substr(k);
    if (last == "." && k > 0) {
      // "/opt/ra/." has "." as its last component, is cut to "/opt/ra/", and the next round drops
      // the slash and returns "ra".
      p = p.substr(0, k);
      continue;
    }
    if (last.empty() || last == "..") return std::nullopt;
    if (last == ".") return std::nullopt;
    return std::string(last);
  }
}

std::pair<std::string, std::string> get_resource_and_action(const Args& args) {
  auto name = prog(args);
  if (!name) args_error("Could not get program name");
  std::string agent = zundar::utf8::to_lower(*name);
  // Lower-casing came first, so "New_RA.EXE" also loses its suffix and becomes "new_ra".
  if (agent.ends_with(".exe")) agent.resize(agent.size() - 4);
  if (agent == "kolvar") {
    auto resource = lowered_arg(args, 1);
    if (!resource) args_error(std::string(kHelp));
    auto action = lowered_arg(args, 2);
    if (!action) args_error("Could not get action as second argument to kolvar");
    return {std::move(*resource), std::move(*action)};
  }
  // Called through a link such as new_ra, the link's name is the agent, so the action moves up to
  // argument 1.
  auto action = lowered_arg(args, 1);
  if (!action) args_error("Could not get action as first argument");
  return {std::move(agent), std::move(*action)};
}

OcfStatus parse_args_and_run(const Args& args, const std::vector<EnvVar>& env) {
  auto [agent, action] = get_resource_and_action(args);
  for (const auto& entry : agent_table()) {
    // An exact comparison with a lower-cased name: a table entry containing a capital letter would
    // not be found.
    if (entry.name == agent) return entry.run(env, action);
  }
  args_error("Resource agent " + agent + " not implemented");
}

int main_entry(int argc, char** argv) {
  namespace platform = zundar::platform;
  // A closed standard output must fail the write (exit code 101), not end
  // the process; documents go out byte for byte.
  platform::init_process();
  platform::set_binary_stdio();
  log::init(platform::get_env("OCF_RESKEY_loglevel").value_or(""));
  try {
    return exit_code(parse_args_and_run(platform::os_args(argc, argv), process_environment()));
  } catch (const OcfError& e) {
    log::error("kolvar", "{}\nReturning {}", e.text(), status_name(e.code));
    return exit_code(e.code);
  } catch (const std::exception& e) {
    // Any other exception bypasses the log and goes straight to standard error, with an exit code
    // not derived from an OcfStatus.
    platform::write_stderr(std::string("kolvar: internal fault: ") + e.what() + "\n");
    return 101;
  }
}

}  // namespace kolvar
