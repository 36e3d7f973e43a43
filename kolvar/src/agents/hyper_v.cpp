#include "hyper_v.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <thread>

#include "../agent_log.hpp"
#include "../text.hpp"
#include "base/utf8.hpp"

namespace kolvar {

const std::string_view HyperV::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="hyper-v" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent manages a single Hyper-V virtual machine. It
  waits for the machine to arrive by live migration, imports it from
  the shared metadata directory after a failover, and live migrates
  it to another node.
  </longdesc>
  <shortdesc lang="en">Resource agent for VELK</shortdesc>
  <parameters>
    <parameter name="name" unique="0" required="1">
      <longdesc lang="en">
      Hyper-V name of the virtual machine.
      </longdesc>
      <shortdesc lang="en">
      Name of the virtual machine.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="metadata_path" unique="0" required="1">
      <longdesc lang="en">
      Shared directory holding the state file and, below
      "Virtual Machines", the machine's configuration files.
      </longdesc>
      <shortdesc lang="en">
      Directory of the machine's metadata.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="vhd_path" unique="0" required="1">
      <longdesc lang="en">
      Directory into which an import copies the machine's virtual disks.
      </longdesc>
      <shortdesc lang="en">
      Directory of the virtual disks.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="node" unique="0" required="0">
      <longdesc lang="en">
      Node to which migrate_to moves the machine.
      </longdesc>
      <shortdesc lang="en">
      Migration target node.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="lost_node" unique="0" required="0">
      <longdesc lang="en">
      Node that node-lost reports as lost.
      </longdesc>
      <shortdesc lang="en">
      Lost node.
      </shortdesc>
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
    <action name="migrate_to"   timeout="120" />
    <action name="node-lost"    timeout="5" />
  </actions>
</resource-agent>

)";

namespace {

constexpr auto kSecond = std::chrono::seconds(1);

// A value as one double-quoted PowerShell string.
std::string quoted(std::string_view value) { return "\"" + powershell_quote_body(value) + "\""; }

// The state word when the whole line is blanks, "State", blanks, ":", blanks
// and one or more ASCII letters. Matched by hand: the library's regular
// expressions recurse once per character and run out of stack on a long line.
std::optional<std::string_view> state_word(std::string_view line) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && line[i] == ' ') ++i;
  };
  blanks();
  if (line.substr(i, 5) != "State") return std::nullopt;
  i += 5;
  blanks();
  if (i == line.size() || line[i] != ':') return std::nullopt;
  ++i;
  blanks();
  const size_t first = i;
  while (i < line.size() &&
         ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z'))) {
    ++i;
  }
  if (i == first || i != line.size()) return std::nullopt;
  return line.substr(first);
}

// Scripts other than the state query are one line between line breaks.
std::string script_line(std::string_view line) { return "\n" + std::string(line) + "\n"; }

// The Hyper-V cmdlets read a machine name (-Name, or the first positional
// argument) as a wildcard pattern: "web*" would stop every machine whose
// name begins with "web", and "db[1]" would never find itself. Escaping the
// pattern would leave it to each cmdlet whether a pattern without a live
// wildcard is unescaped before the lookup. So every script lists the
// machines and keeps those whose name equals the configured one (-eq
// compares literally, ignoring case as the lookup by name does), in $vm.
// None is an error, as for a cmdlet that does not find the name.
std::string select_vm(std::string_view name) {
  return "$name = " + quoted(name) +
         "; $vm = @(get-vm | where-object { $_.name -eq $name }); if ($vm.count -eq 0) { throw "
         "\"no virtual machine is named $name\" }; ";
}

// A script that hands the machines of that name to `cmdlet`.
std::string on_vm(std::string_view name, std::string_view cmdlet) {
  return script_line(select_vm(name) + "$vm | " + std::string(cmdlet));
}

}  // namespace

HyperVHost HyperVHost::system() {
  return HyperVHost{
      [](const std::string& script, const ChildEnv& env) { return run_powershell(script, env); },
      [] {
        return run_tool(Tool{"hostname", "hostname"}, {});
      },
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
}

std::string HyperV::do_powershell(const std::string& cmd, const ChildEnv& env) const {
  ToolOutput o = host_.powershell(cmd, env);
  if (!o.success()) {
    const std::string status = o.code ? "exit code: " + exit_code_text(*o.code) : "no exit code";
    throw OcfError::make(
        OcfStatus::OcfErrArgs,
        fmt::format("powershell cmd {} returned status {}, stdout is {} stderr is {}", cmd, status,
                    o.out, o.err));
  }
  return std::move(o.out);
}

OcfStatus HyperV::powershell(const std::string& cmd, const ChildEnv& env) const {
  do_powershell(cmd, env);
  return OcfStatus::OcfSuccess;
}

std::string HyperV::vm_state() const {
  // A failing query means the machine is not here (or Hyper-V cannot tell):
  // the callers wait or import rather than fail.
  const ToolOutput o = host_.powershell(select_vm(config_.name) + "$vm | format-list state", {});
  if (!o.success()) return "NotFound";
  for (const std::string& line : split_lines(o.out)) {
    if (auto word = state_word(line)) return std::string(*word);
  }
  throw OcfError::make(OcfStatus::OcfErrArgs,
                       fmt::format("Couldn't query state of VM ({})", config_.name));
}

std::string HyperV::guid() const {
  const std::string out = do_powershell(script_line(
      select_vm(config_.name) + "foreach ($v in $vm) { \"{0} {1}\" -f $v.id.guid, $v.state }"));
  for (const std::string& line : split_lines(out)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (size_t blank; (blank = rest.find(' ')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, blank));
      rest.remove_prefix(blank + 1);
    }
    fields.push_back(rest);
    if (fields.size() == 2 && fields[1] == "Running") return std::string(fields[0]);
  }
  throw OcfError::make(OcfStatus::OcfErrArgs,
                       fmt::format("Didn't find VM {} in output {}", config_.name, out));
}

std::string HyperV::hostname() const {
  const ToolOutput o = host_.hostname();
  if (!o.success()) {
    throw OcfError::make(OcfStatus::OcfErrInstalled, "Hostname returned non-zero exit status.");
  }
  return std::string(zundar::utf8::trim(o.out));
}

// ---- state-file records ----

void HyperV::register_vm() const {
  VmStateFile f = open_and_lock_vm_state(config_.metadata_path);
  AllVMs v;
  try {
    v = read_vm_state(f);
  } catch (const OcfError& e) {
    throw OcfError::make(OcfStatus::OcfErrArgs, fmt::format("error is {}", e.text()));
  }
  // Both asked while the lock is held, so the record written is the one
  // they describe.
  std::string id = guid();
  std::string node = hostname();
  v.vms[config_.name] = VMState{std::move(id), std::move(node), false, UtcTime::now()};
  write_vm_state(f, v);
}

void HyperV::register_or_warn() const {
  try {
    register_vm();
  } catch (const OcfError& e) {
    // Not a failure of the action, but never silent: a record left naming
    // another node would keep a later node-lost of this one from counting.
    // The error's message alone: a failed read is already given whole,
    // status and all, inside it.
    log::warn("kolvar::hyper_v", "couldn't register VM {} in the state file: {}", config_.name,
              e.msg);
  }
}

OcfStatus HyperV::mark_node_lost(const std::string& n) const {
  VmStateFile f = open_and_lock_vm_state(config_.metadata_path);
  AllVMs v = read_vm_state(f);
  auto it = v.vms.find(config_.name);
  if (it != v.vms.end() && ascii_iequals(it->second.node, n)) {
    it->second.lost = true;
    write_vm_state(f, v);
  }
  return OcfStatus::OcfSuccess;
}

namespace {

VMState read_record(const HyperVConfig& config) {
  VmStateFile f = open_and_lock_vm_state(config.metadata_path);
  const AllVMs v = read_vm_state(f);
  auto it = v.vms.find(config.name);
  if (it == v.vms.end()) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("VM {} not registered, did it already run somewhere (under "
                                     "the control of zundar)?",
                                     config.name));
  }
  return it->second;
}

}  // namespace

std::string HyperV::read_guid_from_config() const {
  std::string id = read_record(config_).guid;
  // Another node wrote it: it goes into a file path and decides which
  // machines are removed, so anything but a GUID is refused here.
  if (!is_guid(id)) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Recorded GUID {:?} of VM {} in {} is not a GUID", id,
                                     config_.name, vm_state_path(config_.metadata_path)));
  }
  return id;
}

bool HyperV::read_lost_from_config() const { return read_record(config_).lost; }

bool HyperV::node_was_lost() const {
  try {
    return read_lost_from_config();
  } catch (const OcfError&) {
    return false;
  }
}

OcfStatus HyperV::remove_old_vms() const {
  const std::string recorded = read_guid_from_config();
  // Selected by exact name (see select_vm); no machine of that name means
  // nothing to remove.
  return powershell(
      script_line("$name = " + quoted(config_.name) +
                  "; get-vm -erroraction silentlycontinue | where-object { $_.name -eq $name "
                  "-and $_.state -ne \"Running\" -and $_.state -ne \"Starting\" -and "
                  "$_.id.guid -ne $env:" +
                  std::string(kRecordedGuidVar) + " } | remove-vm -force"),
      {{kRecordedGuidVar, recorded}});
}

// ---- actions ----

OcfStatus HyperV::start() const {
  try {
    remove_old_vms();
  } catch (const OcfError&) {
    // Nothing recorded yet, or nothing to remove: the start goes on.
  }
  const int wait_limit = node_was_lost() ? 10 : 60;
  for (int count = 1; count < wait_limit; ++count) {
    if (vm_state() != "NotFound") break;
    host_.pause(kSecond);
  }

  if (vm_state() == "NotFound") {
    // A failover: the machine's last instance is imported from the shared
    // directory. The path holds the recorded GUID and reaches the script
    // as data.
    const std::string id = read_guid_from_config();
    const std::string path = config_.metadata_path + "\\Virtual Machines\\" + id + ".vmcx";
    powershell(script_line("import-vm -path $env:" + std::string(kImportPathVar) +
                           " -copy -GenerateNewId -VhdDestinationPath " + quoted(config_.vhd_path)),
               {{kImportPathVar, path}});
  }

  bool migrated = false;
  std::string state = vm_state();
  if (state == "Starting") {
    // Arriving by live migration; the caller's limit on the run bounds this.
    migrated = true;
    while (state == "Starting") {
      host_.pause(kSecond);
      state = vm_state();
    }
  }

  if (!migrated && vm_state() == "Paused") {
    // Paused here (after a stop, say): saved and then started, not resumed.
    powershell(on_vm(config_.name, "stop-vm -save"));
    for (int i = 0; i < 59; ++i) {
      if (vm_state() == "Saved") break;
      host_.pause(kSecond);
    }
  }

  if (vm_state() == "Paused") powershell(on_vm(config_.name, "resume-vm"));

  if (vm_state() == "Saved") {
    powershell(on_vm(config_.name, "start-vm"));
  } else if (vm_state() == "Off") {
    powershell(on_vm(config_.name, "start-vm"));
  }

  // A machine that did not come up is no started resource: the caller
  // would go on to the next one of its list while nothing runs here.
  const std::string final_state = vm_state();
  if (final_state != "Running") {
    throw OcfError::make(
        OcfStatus::OcfErrGeneric,
        fmt::format("VM {} did not start, its state is {}", config_.name, final_state));
  }
  // The record is refreshed by the next monitor; the start goes on.
  register_or_warn();
  return OcfStatus::OcfSuccess;
}

OcfStatus HyperV::stop() const {
  std::string state = vm_state();
  if (state == "Running" || state == "Pausing") {
    if (state == "Running") powershell(on_vm(config_.name, "suspend-vm"));
    for (int i = 0; i < 59; ++i) {
      state = vm_state();
      if (state == "Paused") break;
      host_.pause(kSecond);
    }
    // Not paused in time: the state after the last pause decides.
    if (state != "Paused") state = vm_state();
  }
  // Stop never powers the machine off; one that still runs (or is on its
  // way to running) is a failed stop, or the caller would start it on
  // another node as well.
  if (state == "Paused" || state == "Saved" || state == "Off" || state == "NotFound") {
    return OcfStatus::OcfSuccess;
  }
  throw OcfError::make(OcfStatus::OcfErrGeneric,
                       fmt::format("VM {} did not stop, its state is {}", config_.name, state));
}

OcfStatus HyperV::monitor() const {
  if (vm_state() != "Running") return OcfStatus::OcfNotRunning;
  // The machine runs, whatever becomes of its record.
  register_or_warn();
  return OcfStatus::OcfSuccess;
}

OcfStatus HyperV::migrate_to() const {
  if (vm_state() == "NotFound") return OcfStatus::OcfSuccess;
  host_.pause(std::chrono::seconds(10));
  if (!config_.node) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("would migrate machine {}, no node given",
                                     paint(config_.name, Colour::Blue, describe_colour_on())));
  }
  const std::string move = on_vm(config_.name, "move-vm -destinationhost " + quoted(*config_.node));
  try {
    powershell(move);
  } catch (const OcfError& e) {
    log::warn("kolvar::hyper_v",
              "couldn't live migrate, powering off and trying again. Error is {}", e.text());
    powershell(on_vm(config_.name, "stop-vm -force"));
    powershell(move);
  }
  return OcfStatus::OcfSuccess;
}

OcfStatus HyperV::node_lost() const {
  if (config_.lost_node) return mark_node_lost(*config_.lost_node);
  return OcfStatus::OcfSuccess;
}

OcfStatus HyperV::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus HyperV::describe() const {
  write_stdout(fmt::format("Managing Hyper-V VM {}",
                           paint(config_.name, Colour::Blue, describe_colour_on())));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
