#include "windows_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "../text.hpp"

namespace kolvar {

const std::string_view WindowsService::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="windows_service" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent controls a Windows Service. It uses
  the net and sc utilities to do so. 
  </longdesc>
  <shortdesc lang="en">Resource agent for Windows Services</shortdesc>
  <parameters>
    <parameter name="service_name" unique="0" required="1">
      <longdesc lang="en">The name of the Windows Service. Example would be MSSQLSERVER or MSSQL$MSSQLSERVER02.
      </longdesc>
      <shortdesc lang="en">Windows Service name</shortdesc>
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

namespace {

// The line's first word (after leading blanks, up to a blank or a colon) is
// STATE. Only that word marks the state line: the service's own name stands
// on the first line of the output and may hold "STATE" anywhere.
bool is_state_line(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  if (!line.starts_with("STATE")) return false;
  return line.size() == 5 || line[5] == ' ' || line[5] == '\t' || line[5] == ':';
}

}  // namespace

std::optional<ScState> sc_query_state(std::string_view output) {
  std::optional<ScState> first;
  for (const std::string& line : split_lines(output)) {
    if (!is_state_line(line)) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon + 2 >= line.size()) continue;
    ScState state{line[colon + 2], {}};
    // "4  RUNNING" as "4 RUNNING".
    for (char c : std::string_view(line).substr(colon + 2)) {
      const bool blank = c == ' ' || c == '\t';
      if (blank && (state.text.empty() || state.text.back() == ' ')) continue;
      state.text += blank ? ' ' : c;
    }
    if (!state.text.empty() && state.text.back() == ' ') state.text.pop_back();
    // A running line wins, as for sc_query_says_running.
    if (state.code == '4') return state;
    if (!first) first = std::move(state);
  }
  return first;
}

bool sc_query_says_running(std::string_view output) {
  for (const std::string& line : split_lines(output)) {
    if (!is_state_line(line)) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon + 2 >= line.size()) continue;
    if (line[colon + 2] == '4') return true;
  }
  return false;
}

ToolOutput WindowsService::sc_query() const {
  return run_tool_or(Tool{"sc", "sc.exe"}, {"query", config_.service_name}, [](std::string_view e) {
    return fmt::format(
        "Couldn't run sc.exe, is should be installed .. is this a Windows "
        "machine at all? (error message is {})",
        e);
  });
}

// Only the output counts: sc's exit status for a service that does not
// exist is a failure, and that service is simply not running.
bool WindowsService::check_if_running() const { return sc_query_says_running(sc_query().out); }

ToolOutput WindowsService::run_net(std::string_view op) const {
  return run_tool_or(Tool{"net", "net"}, {std::string(op), config_.service_name},
                     [](std::string_view e) {
                       return fmt::format(
                           "Couldn't run net, is should be installed .. is this a Windows "
                           "machine at all? (error message is {})",
                           e);
                     });
}

OcfStatus WindowsService::run_net_and_check_status(std::string_view op) const {
  const ToolOutput o = run_net(op);
  if (o.success()) return OcfStatus::OcfSuccess;
  throw OcfError::make(OcfStatus::OcfErrArgs,
                       fmt::format("{}ing service {} failed.\nstdout is {}\nstderr is {}", op,
                                   config_.service_name, o.out, o.err));
}

OcfStatus WindowsService::start() const {
  if (check_if_running()) return OcfStatus::OcfSuccess;
  return run_net_and_check_status("start");
}

namespace {

// How long stop waits for a pending state to end: the stop timeout of the
// meta-data.
constexpr auto kStopLimit = std::chrono::seconds(20);

// sc's answer for a service that does not exist: the system's error code
// ERROR_SERVICE_DOES_NOT_EXIST as its exit code, and in its output
// ("[SC] OpenService FAILED 1060:"), which is what is left of it where exit
// codes are a byte wide.
bool says_no_such_service(const ToolOutput& o) {
  return o.code == 1060 || o.out.find(" 1060:") != std::string::npos;
}

// Stopped, or no such service (sc prints no state line for it).
bool is_stopped(const std::optional<ScState>& state) { return !state || state->code == '1'; }

// Start, stop, continue or pause pending: the service is on its way to
// another state, and takes no stop until it gets there.
bool is_pending(const std::optional<ScState>& state) {
  return state && std::string_view("2356").find(state->code) != std::string_view::npos;
}

}  // namespace

// Every state but stopped ends in one: a running or paused service is
// stopped with net, a pending state is waited out first (a starting service
// would run once the list has been stopped), and the state at the end
// decides.
OcfStatus WindowsService::stop() const {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  // No state line is a stopped service only when sc says there is no such
  // service; any other failure of sc (access denied, say) leaves the state
  // unknown, and a stop that cannot see the service stopped has failed.
  auto query = [&] {
    const ToolOutput o = sc_query();
    auto state = sc_query_state(o.out);
    if (!state && !says_no_such_service(o)) {
      throw OcfError::make(
          OcfStatus::OcfErrGeneric,
          fmt::format("Service {} did not stop, its state is unknown: sc query ended with {} "
                      "and printed {}",
                      config_.service_name,
                      o.code ? fmt::format("exit code {}", *o.code) : std::string("no exit code"),
                      debug_quoted(o.out + o.err)));
    }
    return state;
  };
  auto state = query();
  auto wait_while_pending = [&] {
    while (is_pending(state) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state = query();
    }
  };
  wait_while_pending();
  if (is_stopped(state)) return OcfStatus::OcfSuccess;
  if (!is_pending(state)) {
    run_net_and_check_status("stop");
    state = query();
    wait_while_pending();
    if (is_stopped(state)) return OcfStatus::OcfSuccess;
  }
  throw OcfError::make(OcfStatus::OcfErrGeneric,
                       fmt::format("Service {} did not stop, its state is {}", config_.service_name,
                                   debug_quoted(state->text)));
}

OcfStatus WindowsService::monitor() const {
  return check_if_running() ? OcfStatus::OcfSuccess : OcfStatus::OcfNotRunning;
}

OcfStatus WindowsService::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus WindowsService::describe() const {
  const OcfStatus state = monitor();
  const bool c = describe_colour_on();
  const std::string text = state == OcfStatus::OcfSuccess
                               ? paint("Running", Colour::Green, c)
                               : paint("Not running", Colour::Magenta, c) + " (on this node)";
  write_stdout(fmt::format("Windows Service {} current state is {}",
                           paint(config_.service_name, Colour::Blue, c), text));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
