#include "windows_share.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "../agent_log.hpp"
#include "../text.hpp"
#include "../tool.hpp"

namespace kolvar {

namespace {
constexpr std::string_view kTarget = "kolvar::windows_share";
}

const std::string_view WindowsShare::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="windows_share" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent shares a directory as a Windows file share. It uses
  the net share command to create, delete and look for the share.
  </longdesc>
  <shortdesc lang="en">Resource agent for VELK</shortdesc>
  <parameters>
    <parameter name="directory" unique="0" required="1">
      <longdesc lang="en">
      The directory to share, for example D:\data.
      </longdesc>
      <shortdesc lang="en">Directory to share</shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="sharename" unique="0" required="1">
      <longdesc lang="en">
      The name under which the directory is shared.
      </longdesc>
      <shortdesc lang="en">Share name</shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="grant" unique="0" required="0">
      <longdesc lang="en">
      One access grant for the share, as net share takes it after /GRANT:,
      for example Everyone,FULL.
      </longdesc>
      <shortdesc lang="en">Access grant</shortdesc>
      <content type="string"/>
    </parameter>
  </parameters>
  <actions>
    <action name="start"        timeout="20" />
    <action name="stop"         timeout="20" />
    <action name="monitor"      timeout="20"
                                interval="10" depth="0" />
    <action name="describe"     timeout="5" />
    <action name="meta-data"    timeout="5" />
  </actions>
</resource-agent>

)";

std::string net_share_failure(const std::vector<std::string>& netargs, std::optional<int> code,
                              std::string_view out, std::string_view err) {
  std::string list = "[\n";
  for (const auto& a : netargs) list += "    " + debug_quoted(a) + ",\n";
  list += "]";
  const std::string status =
      code ? fmt::format("ExitStatus(ExitStatus({}))", *code) : "ExitStatus(no exit code)";
  return fmt::format(
      "when running net.exe share {}: exit code of net.exe is {} stdout is {} stderr is {}", list,
      status, out, err);
}

namespace {

// The first character of `name` that Windows does not allow in a share name
// (a control character, or one of " / \ [ ] : | < > + = ; , * ?), as
// UTF-8; none when every one is allowed.
std::optional<std::string> refused_character(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f ||
        std::string_view("\"/\\[]:|<>+=;,*?").find(name[i]) != std::string_view::npos) {
      return std::string(1, name[i]);
    }
    // U+0080 to U+009F, the C1 controls.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      return std::string(name.substr(i, 2));
    }
  }
  return std::nullopt;
}

}  // namespace

// The name is an argument of every net.exe share command: one holding "="
// turns the existence check into net.exe's create form (the name x=C:\ would
// share the drive as "x"), so a name Windows refuses anyway is refused here,
// before any action runs.
WindowsShare WindowsShare::make(WindowsShareConfig config) {
  const std::string& name = config.sharename;
  if (name.empty()) throw OcfError::make(OcfStatus::OcfErrArgs, "sharename is empty");
  if (auto c = refused_character(name)) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("sharename {} holds {}, which Windows does not allow in a "
                                     "share name",
                                     debug_quoted(name), debug_quoted(*c)));
  }
  return WindowsShare(std::move(config));
}

WindowsShare::NetResult WindowsShare::do_net(const std::vector<std::string>& netargs,
                                             bool may_fail) const {
  std::vector<std::string> args{"share"};
  args.insert(args.end(), netargs.begin(), netargs.end());
  const ToolOutput o = run_tool(Tool{"net.exe", "net.exe"}, args);
  if (o.success()) return NetResult{true, {}};
  NetResult r{false, net_share_failure(netargs, o.code, o.out, o.err)};
  if (!may_fail) log::info(kTarget, "{}", r.failure);
  return r;
}

bool WindowsShare::share_exists() const { return do_net({config_.sharename}, true).success; }

WindowsShare::NetResult WindowsShare::create_share() const {
  std::vector<std::string> args{config_.sharename + "=" + config_.directory};
  if (config_.grant) args.push_back("/GRANT:" + *config_.grant);
  return do_net(args, false);
}

WindowsShare::NetResult WindowsShare::delete_share() const {
  return do_net({config_.sharename, "/DELETE", "/Y"}, false);
}

// A rejected create or delete fails the action, unless the share is in the
// wanted state after all (another run created or deleted it in between):
// net.exe's own words for that differ with the system's language, so the
// share is asked about again instead.
OcfStatus WindowsShare::start() const {
  if (share_exists()) return OcfStatus::OcfSuccess;
  const NetResult r = create_share();
  if (r.success || share_exists()) return OcfStatus::OcfSuccess;
  throw OcfError::make(OcfStatus::OcfErrArgs, r.failure);
}

OcfStatus WindowsShare::stop() const {
  if (!share_exists()) return OcfStatus::OcfSuccess;
  const NetResult r = delete_share();
  if (r.success || !share_exists()) return OcfStatus::OcfSuccess;
  throw OcfError::make(OcfStatus::OcfErrArgs, r.failure);
}

OcfStatus WindowsShare::monitor() const {
  return share_exists() ? OcfStatus::OcfSuccess : OcfStatus::OcfNotRunning;
}

OcfStatus WindowsShare::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus WindowsShare::describe() const {
  const bool c = describe_colour_on();
  write_stdout(fmt::format("Directory {} shared as {}", paint(config_.directory, Colour::Blue, c),
                           paint(config_.sharename, Colour::Blue, c)));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
