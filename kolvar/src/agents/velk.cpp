/*
 * Runs velkadm to change the state of one VELK resource and reads that state back from velksetup's
 * JSON status. The state changes share one path: a command line is built around the configured
 * resource name, run, and its exit code turned into an OCF status or a thrown OcfError. Monitoring
 * uses the exit code only when velksetup fails; otherwise the role in the JSON decides. The
 * description is built on a fresh monitor call, so it fails whenever that call throws.
 */
#include "velk.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kolvar {

// The XML declaration has to be the very first characters of the output, so the raw string opens
// directly with it and no line break may slip in before it.
const std::string_view Velk::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="VELK" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent manages a single VELK resource.
  </longdesc>
  <shortdesc lang="en">Resource agent for VELK</shortdesc>
  <parameters>
    <parameter name="velk_resource" unique="0" required="1">
      <longdesc lang="en">
      Name of the VELK resource to manage.
      </longdesc>
      <shortdesc lang="en">
      Name of the VELK resource to manage.
      </shortdesc>
      <content type="string"/>
    </parameter>
  </parameters>
  <actions>
    <action name="start"        timeout="20" />
    <action name="stop"         timeout="20" />
    <action name="promote"      timeout="20" />
    <action name="demote"       timeout="20" />
    <action name="monitor"      timeout="20"
                                interval="10" depth="0" />
    <action name="describe"     timeout="5" />
    <action name="meta-data"    timeout="5" />
  </actions>
</resource-agent>

)";

// Only the low eight bits count, so 266 is treated as 10. Code 10 is the one whose meaning depends
// on the caller: an argument error when `must_exist` is set, otherwise a resource that is not
// running.
OcfStatus velkadm_retval_to_ocf_status(int code, bool must_exist) {
  switch (code & 0xFF) {
    case 0:
      return OcfStatus::OcfSuccess;
    case 1:
    case 2:
      return OcfStatus::OcfErrArgs;
    case 10:
      return must_exist ? OcfStatus::OcfErrArgs : OcfStatus::OcfNotRunning;
    case 11:
    case 17:
      return OcfStatus::OcfFailedMaster;
    case 20:
    case 42:
      return OcfStatus::OcfErrInstalled;
    default:
      return OcfStatus::OcfErrGeneric;
  }
}

// States a cluster manager can act on are returned; every other status is thrown with the tool's
// output in the message. With `must_exist` set, code 10 therefore throws, while 11 and 17 come
// back as OcfFailedMaster either way.
OcfStatus ocf_status_from_output(const ToolOutput& output, std::string_view prog,
                                 std::string_view cmd, std::string_view name, bool must_exist) {
  // A tool that ended without an exit code counts as 69, as the runner does.
  const int code = output.code.value_or(69);
  const OcfStatus s = velkadm_retval_to_ocf_status(code, must_exist);
  switch (s) {
    case OcfStatus::OcfSuccess:
    case OcfStatus::OcfNotRunning:
    case OcfStatus::OcfRunningMaster:
    case OcfStatus::OcfFailedMaster:
      return s;
    default:
      break;
  }
  const std::string status =
      output.code ? "exit code: " + exit_code_text(*output.code) : "no exit code";
  throw OcfError::make(s, fmt::format("'{} {} {}' not executed successfully, status is {}, stdout: "
                                      "'{}', stderr: '{}'",
                                      prog, cmd, name, status, output.out, output.err));
}

// The resource name goes right after the subcommand and `ops` follow it, giving for instance:
// status, the name, --json.
ToolOutput Velk::command_output(std::string_view prog, std::string_view cmd,
                                const std::vector<std::string>& ops) const {
  std::vector<std::string> args{std::string(cmd), config_.velk_resource};
  args.insert(args.end(), ops.begin(), ops.end());
  return run_tool(Tool{std::string(prog), std::string(prog)}, args);
}

// Despite the name, a normal return isn't always OcfSuccess: exit codes 11 and 17 give
// OcfFailedMaster without an exception.
OcfStatus Velk::velkadm_expect_ok(std::string_view cmd) const {
  return ocf_status_from_output(command_output("velkadm", cmd, {}), "velkadm", cmd,
                                config_.velk_resource, true);
}

OcfStatus Velk::start() const { return velkadm_expect_ok("adjust"); }
OcfStatus Velk::stop() const { return velkadm_expect_ok("down"); }
OcfStatus Velk::promote() const { return velkadm_expect_ok("primary"); }
OcfStatus Velk::demote() const { return velkadm_expect_ok("secondary"); }

// A running secondary is OcfSuccess and a primary OcfRunningMaster. Output that parses but holds
// no usable role counts as not running, whereas unparsable output throws OcfErrInstalled.
OcfStatus Velk::monitor() const {
  const ToolOutput out = command_output("velksetup", "status", {"--json"});
  if (!out.success()) {
    return ocf_status_from_output(out, "velksetup", "status", config_.velk_resource, false);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out.out);
  } catch (const nlohmann::json::exception& e) {
    // The library starts its messages with "[json.exception.<kind>.<id>] ".
    std::string_view reason = e.what();
    // Cuts "[json.exception.parse_error.101] parse error" down to "parse error"; a message without
    // that prefix stays whole. `reason` views the exception's own text, so it must be used inside
    // this handler.
    if (auto k = reason.find("] "); !reason.empty() && reason.front() == '[' && k != reason.npos) {
      reason.remove_prefix(k + 2);
    }
    throw OcfError::make(OcfStatus::OcfErrInstalled,
                         fmt::format("'velksetup status {} --json' returned invalid JSON, stdout: "
                                     "'{}', stderr: '{}' error message is {}",
                                     config_.velk_resource, out.out, out.err, reason));
  }
  // The order matters: indexing by number throws on a JSON object, and the first element may be
  // read only once the array is known not to be empty.
  if (!doc.is_array() || doc.empty() || !doc[0].is_object()) return OcfStatus::OcfNotRunning;
  // These lines are outside the try block, so the type is checked before get_ref, which would
  // throw on a role that isn't a string.
  auto role = doc[0].find("role");
  if (role == doc[0].end() || !role->is_string()) return OcfStatus::OcfNotRunning;
  const auto& r = role->get_ref<const std::string&>();
  if (r == "Primary") return OcfStatus::OcfRunningMaster;
  if (r == "Secondary") return OcfStatus::OcfSuccess;
  return OcfStatus::OcfNotRunning;
}

OcfStatus Velk::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus Velk::describe() const {
  const OcfStatus state = monitor();
  const bool c = describe_colour_on();
  std::string text;
  switch (state) {
    case OcfStatus::OcfSuccess:
      text = paint("Secondary", Colour::Magenta, c);
      break;
    case OcfStatus::OcfRunningMaster:
      text = paint("Primary", Colour::Green, c);
      break;
    case OcfStatus::OcfNotRunning:
      text = paint("Down", Colour::Red, c) +
             fmt::format(
                 "\n\n        There is NO replication, do velkadm up {} to activate "
                 "replication\n",
                 config_.velk_resource);
      break;
    // Reached for OcfFailedMaster, for example when velksetup exits with 11.
    default:
      text = paint("Unknown", Colour::Red, c);
      break;
  }
  write_stdout(fmt::format("VELK agent for VELK resource {}, current state is {}",
                           paint(config_.velk_resource, Colour::Blue, c), text));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
