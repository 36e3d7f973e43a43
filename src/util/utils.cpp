#include "util/utils.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/debug_fmt.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::utils {

namespace {

// How much of an answer that is no host name its error shows.
constexpr size_t kShownAnswer = 256;

// A host name is one word: no line break, blank or control character
// (C1 controls, U+0080 to U+009F, included) inside it.
bool one_host_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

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
  const std::string_view name = utf8::trim(out.out);
  if (!one_host_name(name)) {
    // The answer as it came, controls escaped; a long one only in part.
    std::string_view head = name.substr(0, kShownAnswer);
    head = head.substr(0, utf8::without_cut_sequence(head));
    std::string shown = debug::escape_controls(head);
    if (head.size() < name.size()) {
      shown += fmt::format(" ... ({} bytes more)", name.size() - head.size());
    }
    throw Error(fmt::format("'hostname' did not answer one host name: '{}'", shown));
  }
  return std::string(name);
}

std::string uname_n_once() { return uname_n(); }

std::string get_app_path() { return platform::executable_path(); }

void cd_to_app_dir() {
  std::filesystem::path p(utf8::to_u8string(get_app_path()));
  if (!p.has_parent_path() || p.parent_path() == p) return;
  platform::set_current_dir(utf8::from_u8string(p.parent_path().u8string()));
}

}  // namespace zundar::utils
