#include "util/utils.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::utils {

std::string uname_n() {
  platform::Command cmd;
  cmd.program = "hostname";
  cmd.std_in = platform::Stdio::Null;
  // Bounded and ended by the daemon's stop like every other child: the
  // promoter asks for the name, and its stop must not wait for it.
  platform::Output out = wait_timeout_interruptible::run_tool(cmd);
  if (!out.status.success()) {
    auto shown = [](const std::string& s, const char* placeholder) {
      return utf8::is_valid(s) ? s : std::string(placeholder);
    };
    throw Error(fmt::format("'hostname' not executed successfully, stdout: '{}', stderr: '{}'",
                            shown(out.out, "<Could not convert stdout>"),
                            shown(out.err, "<Could not convert stderr>")));
  }
  utf8::check(out.out);
  return std::string(utf8::trim(out.out));
}

std::string uname_n_once() { return uname_n(); }

std::string get_app_path() { return platform::executable_path(); }

void cd_to_app_dir() {
  std::filesystem::path p(utf8::to_u8string(get_app_path()));
  if (!p.has_parent_path() || p.parent_path() == p) return;
  platform::set_current_dir(utf8::from_u8string(p.parent_path().u8string()));
}

}  // namespace zundar::utils
