/*
 * Mounts and unmounts one disk partition by composing PowerShell text and running it in a single
 * call. make parses the device name once: the minor later selects the disk, the partition number
 * the access paths to change. start and stop put the lookup script before their own text, which
 * relies on the $mydisk it sets. monitor takes another route and asks mountvol.exe about the mount
 * point without looking at the disk.
 */
#include "filesystem.hpp"

#include <fmt/format.h>

#include "../tool.hpp"

namespace kolvar {

// Printed verbatim by meta_data. The parameter names and their required flags mirror the keys
// FilesystemConfig::fields reads, so a change to one needs the other.
const std::string_view Filesystem::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="Filesystem" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent manages online/readonly state of
  a disk and mounting its partitions.
  </longdesc>
  <shortdesc lang="en">Resource agent for VELK</shortdesc>
  <parameters>
    <parameter name="device" unique="0" required="1">
      <longdesc lang="en">
      The VELK device whose disk holds the partition: /dev/velk7 for
      partition 1 of minor 7, /dev/velk7p2 for its partition 2.
      </longdesc>
      <shortdesc lang="en">
      VELK device and partition.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="directory" unique="0" required="1">
      <longdesc lang="en">
      Where the partition is mounted: a drive (E:) or a folder path.
      </longdesc>
      <shortdesc lang="en">
      Mount point.
      </shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="hyper_v" unique="0" required="0">
      <longdesc lang="en">
      When true, the disk's read-only attribute is left as it is on start
      (the disk belongs to a virtual machine).
      </longdesc>
      <shortdesc lang="en">
      Leave the read-only attribute alone.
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
  </actions>
</resource-agent>

)";

namespace {

// An unsigned 32-bit decimal number; the reasons are those messages quote.
std::uint32_t parse_u32(std::string_view text, std::string_view device) {
  // Throws on every call, so each check below ends the parse. The message quotes the whole device,
  // not just the piece being read.
  auto fail = [&](std::string_view reason) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Cannot parse number from {}, error is {}", device, reason));
  };
  // Reached by "/dev/velk" (no minor) and by "/dev/velk7p" (no partition after the p).
  if (text.empty()) fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // Overflow is only noted until all digits are checked, so a bad character wins: "99999999999x"
  // is reported as an invalid digit, not as too large. 4294967295 is the largest value accepted.
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFu) {
      too_large = true;
      value = 0xFFFFFFFFu;  // keeps the sum in range for the digits still to check
    }
  }
  if (too_large) fail("number too large to fit in target type");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

VelkDevice parse_device(std::string_view device) {
  constexpr std::string_view prefix = "/dev/velk";
  if (!device.starts_with(prefix)) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Device must start with /dev/velk (is {})", device));
  }
  const std::string_view rest = device.substr(prefix.size());
  // For "/dev/velk7p2" the rest is "7p2" and p is 1; for "/dev/velk7" p is npos.
  const size_t p = rest.find_first_not_of("0123456789");
  if (p != std::string_view::npos && rest[p] != 'p') {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Would expect letter p if partition is specified (try "
                                     "/dev/velk123p3), device is {}",
                                     device));
  }
  VelkDevice d;
  // Without a p the partition keeps its default of 1. It is parsed before the minor, so its error
  // is the one reported when both are bad.
  if (p != std::string_view::npos) d.partition = parse_u32(rest.substr(p + 1), device);
  // With p at npos, substr takes the whole rest as the minor.
  d.minor = parse_u32(rest.substr(0, p), device);
  return d;
}

std::string mount_point_of(std::string_view directory) {
  std::string mp(directory);
  // "E:" becomes "E:\" and "E:\" stays as it is. Windows lists access paths with the trailing
  // backslash, so start_script's -eq comparison would miss the mount point without it.
  if (!mp.ends_with('\\')) mp += '\\';
  return mp;
}

Filesystem Filesystem::make(FilesystemConfig config) {
  // Parsed before config is moved from; the result holds only numbers, so nothing refers to the
  // moved string.
  const VelkDevice d = parse_device(config.device);
  return Filesystem(std::move(config), d);
}

std::string Filesystem::lookup_disk(bool force) const {
  // The script counts after each failed query and stops at this limit, so 30 tries sleep 29 times
  // and a single try doesn't sleep.
  const int tries = force ? 30 : 1;
  // The exit ends the whole script, including the text appended after the lookup. With 0 a stop on
  // a node without the disk therefore succeeds and changes nothing.
  const int missing_code = force ? 1 : 0;
  // fmt turns {{0}} into {0}, which PowerShell's -f then fills with the minor: 7 gives
  // *#quellix7#*. The closing # keeps minor 7 from matching minor 70.
  return fmt::format(
      "\n$i = 0;\n"
      "while ($true) {{\n"
      "    $mydisk = Get-Disk | where {{ $_.Path -like \"*#quellix{{0}}#*\" -f {0} }};\n"
      "    if ($mydisk) {{ break }}\n"
      "    $i++;\n"
      "    if ($i -ge {1}) {{ break }}\n"
      "\n"
      "    echo \"quellix disk not ready (yet), retrying ... ($i)\"\n"
      "    sleep 1\n"
      "}}\n"
      "if (!$mydisk) {{\n"
      "    echo \"couldn't find disk with minor {0}\"; exit({2});\n"
      "}};",
      device_.minor, tries, missing_code);
}

// An access path that already matches is kept, so a repeated start leaves the mount alone.
// Otherwise the other mount points are removed before the new one is added; \\?\Volume paths are
// skipped, as they name the volume itself. With hyper_v true, a leading # comments out the
// read-only line. The final loop leaves $i at 30 only when all its tries failed.
std::string Filesystem::start_script() const {
  // The mount point is a configured value inside double-quoted strings. The
  // listing takes it literally: given positionally (as -Path) a folder such
  // as C:\mnt[1]\ would be a wildcard pattern, naming C:\mnt1\ or nothing.
  // The access-path parameters and -eq take no wildcards.
  const std::string mp = powershell_quote_body(mount_point_);
  // A mount point that never became readable fails the start: the agents
  // after this one would otherwise work in an empty folder on the system
  // disk.
  return fmt::format(
      "\n$mypart = $mydisk | Get-Partition -number {0};\n"
      "$mydisk | set-disk -IsOffline $false\n"
      "{1} $mydisk | set-disk -IsReadonly $false\n"
      "$found = $false;\n"
      "foreach ($p in $mypart.accesspaths) {{\n"
      "    if ( $p -eq \"{2}\" ) {{\n"
      "        $found = $true;\n"
      "        break;\n"
      "    }}\n"
      "}}\n"
      "if (!($found)) {{\n"
      "    foreach ($p in $mypart.accesspaths) {{\n"
      "        if (!$p.StartsWith(\"\\\\?\\Volume\")) {{\n"
      "            $mypart | Remove-PartitionAccessPath -AccessPath $p;\n"
      "        }}\n"
      "    }}\n"
      "    $mypart | Add-PartitionAccessPath -AccessPath \"{2}\";\n"
      "}}\n"
      "for ($i = 0; $i -lt 30; $i++) {{\n"
      "    Get-ChildItem -LiteralPath \"{2}\"\n"
      "    if ($?) {{\n"
      "        break;\n"
      "    }}\n"
      "    echo \"File system not mounted yet on {2}, retrying ... ($i)\";\n"
      "    sleep 1\n"
      "}}\n"
      "if ($i -ge 30) {{\n"
      "    echo \"File system still not mounted on {2}, giving up\"; exit(1);\n"
      "}};\n",
      device_.partition, dont_touch_read_write_ ? "#" : "", mp);
}

// Removes every mount point of the partition, not just the configured directory, and leaves the
// disk online.
std::string Filesystem::stop_script() const {
  return fmt::format(
      "\n$mypart = $mydisk | Get-Partition -number {0};\n"
      "foreach ($p in $mypart.accesspaths) {{\n"
      "    if (!$p.StartsWith(\"\\\\?\\Volume\")) {{\n"
      "        $mypart | Remove-PartitionAccessPath -AccessPath $p;\n"
      "    }}\n"
      "}}",
      device_.partition);
}

// Any unsuccessful run throws OcfErrArgs, with both output streams in the message; the retry lines
// echoed by the lookup show up there too.
OcfStatus Filesystem::do_powershell_for_disk(const std::string& cmd, bool force) const {
  const ToolOutput o = run_powershell(lookup_disk(force) + cmd);
  if (o.success()) return OcfStatus::OcfSuccess;
  const std::string status = o.code ? "exit code: " + exit_code_text(*o.code) : "no exit code";
  throw OcfError::make(OcfStatus::OcfErrArgs,
                       fmt::format("powershell process returned status {}, stdout is {} stderr "
                                   "is {}",
                                   status, o.out, o.err));
}

OcfStatus Filesystem::do_mountvol() const {
  // An unsuccessful result means not running rather than an error, so monitor doesn't throw for it
  // here. The volume name mountvol prints isn't compared with the device.
  const ToolOutput o = run_tool(Tool{"mountvol.exe", "mountvol"}, {mount_point_, "/L"});
  return o.success() ? OcfStatus::OcfSuccess : OcfStatus::OcfNotRunning;
}

// Forced, so a disk that appears late is waited for and one that stays missing fails the start.
OcfStatus Filesystem::start() const { return do_powershell_for_disk(start_script(), true); }
OcfStatus Filesystem::stop() const { return do_powershell_for_disk(stop_script(), false); }
OcfStatus Filesystem::monitor() const { return do_mountvol(); }

OcfStatus Filesystem::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus Filesystem::describe() const {
  const bool c = describe_colour_on();
  // Shows the values as configured, so the directory appears without the backslash added for
  // mounting.
  write_stdout(fmt::format("Mountpoint for device {} is {}", paint(config_.device, Colour::Blue, c),
                           paint(config_.directory, Colour::Blue, c)));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
