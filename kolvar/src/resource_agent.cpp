/*
 * Turns an action word into a call of one of the agent's virtual operations, and holds the status
 * names, output and colouring that go with it. mux() picks the operation, which returns a status
 * or throws an OcfError; an operation the agent does not override ends in unimplemented(). paint()
 * keeps no state and takes the colour decision as a flag, such as the one describe_colour_on()
 * works out.
 */
#include "resource_agent.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/system.hpp"

namespace kolvar {

std::string_view status_name(OcfStatus s) {
  switch (s) {
    case OcfStatus::OcfSuccess:
      return "OcfSuccess";
    case OcfStatus::OcfErrGeneric:
      return "OcfErrGeneric";
    case OcfStatus::OcfErrArgs:
      return "OcfErrArgs";
    case OcfStatus::OcfErrUnimplemented:
      return "OcfErrUnimplemented";
    case OcfStatus::OcfErrPerm:
      return "OcfErrPerm";
    case OcfStatus::OcfErrInstalled:
      return "OcfErrInstalled";
    case OcfStatus::OcfErrConfigured:
      return "OcfErrConfigured";
    case OcfStatus::OcfNotRunning:
      return "OcfNotRunning";
    case OcfStatus::OcfRunningMaster:
      return "OcfRunningMaster";
    case OcfStatus::OcfFailedMaster:
      return "OcfFailedMaster";
  }
  // Reached only by a value outside the enumerators, such as a number cast to OcfStatus, which
  // then reads as a generic error.
  return "OcfErrGeneric";
}

std::string OcfError::text() const {
  return "OCF Result is " + std::string(status_name(code)) + " msg is " + msg;
}

namespace {
// Being noreturn, it lets the OcfStatus functions below do without a return statement. OcfError
// does not derive from std::exception, so a handler for that type does not catch this.
[[noreturn]] void unimplemented(std::string_view op) {
  throw OcfError::make(OcfStatus::OcfErrUnimplemented,
                       std::string(op) + " is not implemented for this resource agent");
}
}  // namespace

OcfStatus ResourceAgent::promote() const { unimplemented("promote"); }
OcfStatus ResourceAgent::demote() const { unimplemented("demote"); }
OcfStatus ResourceAgent::mask() const { unimplemented("mask"); }
OcfStatus ResourceAgent::unmask() const { unimplemented("unmask"); }
OcfStatus ResourceAgent::migrate_to() const { unimplemented("migrate_to"); }
OcfStatus ResourceAgent::node_lost() const { unimplemented("node_lost"); }

OcfStatus ResourceAgent::mux(std::string_view action) const {
  if (action == "start") return start();
  if (action == "stop") return stop();
  if (action == "promote") return promote();
  if (action == "demote") return demote();
  if (action == "monitor" || action == "status") return monitor();
  if (action == "meta-data") return meta_data();
  if (action == "mask") return mask();
  if (action == "unmask") return unmask();
  if (action == "describe") return describe();
  if (action == "migrate_to") return migrate_to();
  if (action == "node-lost") return node_lost();
  throw OcfError::make(OcfStatus::OcfErrArgs, "No such OCF action: " + std::string(action));
}

void write_stdout(std::string_view text) {
  // fwrite may only fill the buffer, so a failed write can first show in the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    zundar::platform::write_stderr("kolvar: failed printing to stdout\n");
    std::_Exit(101);
  }
}

bool describe_colour_on() {
  namespace platform = zundar::platform;
  auto force = platform::get_env("CLICOLOR_FORCE");
  // A value of "0" does not switch colour off; it leaves the decision to the checks below.
  if (force && *force != "0") return true;
  if (platform::get_env("NO_COLOR")) return false;
  auto clicolor = platform::get_env("CLICOLOR");
  return (!clicolor || *clicolor != "0") && platform::is_terminal(platform::StdStream::Out);
}

std::string paint(std::string_view text, Colour c, bool on) {
  if (!on) return std::string(text);
  // Red gives ESC[31m, the text, then ESC[0m. The reset ends every attribute, so painted text
  // placed inside other painted text also ends the outer colour.
  return "\x1b[" + std::to_string(static_cast<int>(c)) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace kolvar
