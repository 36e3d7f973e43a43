/*
 * Starts outside programs and hands back their exit code and decoded output, with helpers for
 * building and measuring what is passed to them. The public runners all end in run(), which turns
 * a failure to start into an OcfError worded by the caller's callback. A tool that starts and then
 * fails is no error here: its exit code is returned, and the caller has to look at it.
 */
#include "tool.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "resource_agent.hpp"

namespace kolvar {

namespace {

ToolOutput run(const Tool& tool, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::function<std::string(std::string_view)>& cannot_run) {
  namespace platform = zundar::platform;
  platform::Command cmd;
  cmd.program = tool.program;
  cmd.args = args;
  cmd.std_in = platform::Stdio::Null;
  cmd.env = env;
  platform::Output o;
  try {
    o = platform::run_output(std::move(cmd));
  } catch (const zundar::Error& e) {
    // message() is the outermost text of the error chain only; inner causes do not reach the
    // OcfError.
    throw OcfError::make(OcfStatus::OcfErrInstalled, cannot_run(e.message()));
  }
  return ToolOutput{o.status.code, zundar::utf8::lossy(o.out), zundar::utf8::lossy(o.err)};
}

}  // namespace

ToolOutput run_tool(const Tool& tool, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  // Capturing `tool` by reference is enough, since run() calls the function before it returns and
  // does not keep it.
  return run(tool, args, env, [&tool](std::string_view system_text) {
    return fmt::format("Couldn't execute {}, is it installed at all? (error message is {})",
                       tool.name, system_text);
  });
}

ToolOutput run_tool_or(const Tool& tool, const std::vector<std::string>& args,
                       const std::function<std::string(std::string_view system_text)>& cannot_run) {
  return run(tool, args, {}, cannot_run);
}

ToolOutput run_powershell(const std::string& script,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  return run_tool(Tool{"powershell.exe", "powershell"}, {"-command", script}, env);
}

// Escapes the body only; the caller writes the surrounding double quotes. For example, a"$b
// becomes a`"`$b.
std::string powershell_quote_body(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '`' || c == '"' || c == '$') {
      out += '`';
    } else if (value.substr(i, 2) == "\xe2\x80" && i + 2 < value.size()) {
      // U+201C, U+201D and U+201E close a double-quoted string as '"' does.
      const auto third = static_cast<unsigned char>(value[i + 2]);
      // The backtick goes before the first of the three bytes. The other two are copied by the
      // next turns of the loop, where they match no case.
      if (third == 0x9c || third == 0x9d || third == 0x9e) out += '`';
    }
    out += c;
  }
  return out;
}

namespace {

// UTF-16 code units of UTF-8 text; a byte that is no UTF-8 becomes U+FFFD,
// one unit, as the conversion at the system boundary makes it.
size_t utf16_units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = zundar::utf8::decode(s, i, cp);
    // Code points from U+10000 up take a surrogate pair in UTF-16, hence two units.
    units += n != 0 && cp >= 0x10000 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return units;
}

}  // namespace

size_t command_line_units(std::string_view arg) {
  return utf16_units(zundar::platform::windows_quoted_argument(arg));
}

size_t command_line_units(const Tool& tool, const std::vector<std::string>& args) {
  // For powershell.exe this is 2 + 14 + 1 = 17. An argument whose quoted form takes 8 units then
  // adds 9, its blank included, which makes 26.
  size_t units = 2 + utf16_units(tool.program) + 1;  // quotes, program, NUL
  for (const auto& a : args) units += 1 + command_line_units(a);
  return units;
}

std::string exit_code_text(int code) {
  // The cast keeps the bit pattern, so -1073741819 is shown as 0xc0000005.
  if (code < 0) return fmt::format("{:#x}", static_cast<unsigned>(code));
  return std::to_string(code);
}

}  // namespace kolvar
