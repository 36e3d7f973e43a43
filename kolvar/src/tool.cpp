#include "tool.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "platform/process.hpp"
#include "resource_agent.hpp"
#include "utf8.hpp"

namespace kolvar {

ToolOutput run_tool(const Tool& tool, const std::vector<std::string>& args) {
  namespace platform = zundar::platform;
  platform::Command cmd;
  cmd.program = tool.program;
  cmd.args = args;
  cmd.std_in = platform::Stdio::Null;
  platform::Output o;
  try {
    o = platform::run_output(std::move(cmd));
  } catch (const zundar::Error& e) {
    throw OcfError::make(OcfStatus::OcfErrInstalled,
                         fmt::format("Couldn't execute {}, is it installed at all? (error message "
                                     "is {})",
                                     tool.name, e.message()));
  }
  return ToolOutput{o.status.code, zundar::utf8::lossy(o.out), zundar::utf8::lossy(o.err)};
}

std::string exit_code_text(int code) {
  if (code < 0) return fmt::format("{:#x}", static_cast<unsigned>(code));
  return std::to_string(code);
}

}  // namespace kolvar
