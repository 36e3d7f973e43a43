/*
 * Puts an IPv4 address on a named Windows network interface, takes it off and reports whether it
 * is there, by running netsh for changes and ipconfig for the current state. The ipconfig listing
 * decides what counts as configured: start, stop, monitor and describe all reach it through
 * check_if_configured. Start checks its values, returns early when the address is present, and
 * otherwise deletes, adds and then polls the listing until the address shows. Nothing is
 * remembered between calls, so each action works from a fresh listing.
 */
#include "ipaddr2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../agent_log.hpp"
#include "../text.hpp"
#include "base/error.hpp"

namespace kolvar {

// Written out unchanged by meta_data. The start timeout declared here matters to start, whose
// polling loop has no limit of its own.
const std::string_view IPAddr2::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="ipaddr2-windows" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
Resource agent for controlling an IPv4 cluster IP address.
It uses the netsh utility to add and remove the IP
address. It uses the ipconfig tool to check if the
IP address is configured and up and running.
  </longdesc>
  <shortdesc lang="en">Resource agent for controlling an IPv4 cluster IP address</shortdesc>
  <parameters>
    <parameter name="ip" unique="0" required="1">
      <longdesc lang="en">
The IPv4 cluster IP address. Example: 192.0.2.10.
      </longdesc>
      <shortdesc lang="en">The IPv4 cluster IP address.</shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="nic" unique="0" required="1">
      <longdesc lang="en">
The network interface where this cluster IP should be bound
to. Example: "Ethernet Instance 0". This must match exactly
the Name of the network interface (which might be longer).
      </longdesc>
      <shortdesc lang="en">The network interface for the IP address</shortdesc>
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

constexpr std::string_view kTarget = "kolvar::ipaddr2";

// Header of an English (and German) Ethernet adapter up to its name:
// "Ethernet adapter " / "Ethernet-Adapter ".
constexpr size_t kEthernetPrefix = 17;

// ipconfig and netsh get their own message when missing: neither is
// something to install.
ToolOutput run_windows_tool(std::string_view name, const std::vector<std::string>& args) {
  return run_tool_or(Tool{std::string(name), std::string(name)}, args,
                     [name](std::string_view system_text) {
                       return fmt::format(
                           "Couldn't run {}, is should be installed .. is this a Windows machine "
                           "at all? (error message is {})",
                           name, system_text);
                     });
}

// A prefix length: a decimal integer with an optional sign, from 0 to 32.
// Gives the reason when it is not one.
std::optional<int> parse_prefix(std::string_view text, std::string& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  // The sign is noted before it is stripped, so "-0" still gives 0 while "-5" is refused as too
  // small; "+24" gives 24.
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  // A lone sign ends up here as empty text, and a blank anywhere, as in " 24", is refused as well.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  // Leading zeros do not count towards the size.
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  // Nothing is left after the zeros are stripped when the text was all zeros, so "000" means 0.
  const bool zero = text.empty();
  if (!zero && negative) {
    reason = "number too small to fit in target type";
    return std::nullopt;
  }
  // The length is tested first, so std::stoi never gets a number long enough to make it throw:
  // "100" fails by length, "33" by value, and "0024" arrives as "24" and passes.
  if (text.size() > 2 || (!zero && std::stoi(std::string(text)) > 32)) {
    reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return zero ? 0 : std::stoi(std::string(text));
}

// Four decimal groups from 0 to 255 without leading zeros: the only form in
// which ipconfig prints an address, and the text is compared with that.
bool is_dotted_ipv4(std::string_view s) {
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    // Up to four digits are counted, one more than allowed, so that "1234" is seen as too long
    // instead of being split after "123".
    size_t n = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
    // A single "0" is a valid group but "010" is not. At most three digits remain for the
    // conversion below, which therefore cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    if (std::stoi(std::string(s.substr(0, n))) > 255) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// False for a UTF-8 continuation byte (binary 10xxxxxx), so a true result means that cutting the
// text before this byte splits no character.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// Without a usable prefix length the result is empty, and netsh_args then leaves the mask argument
// out; a bad value does not make start fail.
std::optional<std::string> netmask_for(const std::optional<std::string>& cidr) {
  if (!cidr) return std::nullopt;
  std::string reason;
  const std::optional<int> prefix = parse_prefix(*cidr, reason);
  if (!prefix) {
    log::debug(kTarget, "Could not parse cidr {} (must be an integer between 0 and 32) error is {}",
               *cidr, reason);
    return std::nullopt;
  }
  int p = *prefix;
  std::string mask;
  int groups = 0;
  auto group = [&](int value) {
    mask += std::to_string(value);
    if (++groups < 4) mask += '.';
  };
  for (; p >= 8; p -= 8) group(255);
  // The partly filled group: a prefix of 20 leaves p at 4 after two groups of 255, and 256 - 16
  // gives 255.255.240.0. With p at 0 the value is 0. A prefix of 32 has filled all four groups
  // already and must skip this.
  if (groups < 4) group(256 - (1 << (8 - p)));
  while (groups < 4) group(0);
  return mask;
}

bool ipconfig_shows(std::string_view listing, std::string_view nic, std::string_view ip) {
  std::optional<std::string> adapter;  // the current Ethernet adapter, if any
  for (const std::string& line : split_lines(listing)) {
    // Text in the first column is a header; indented lines belong to the adapter named by the
    // header before them.
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
      // A header ends the adapter before it, whatever its kind.
      adapter.reset();
      // The last colon ends the name, so a name that contains colons itself stays whole.
      const size_t colon = line.rfind(':');
      // The colon's position is compared before the character is read, which keeps the index
      // inside the line. For "Ethernet adapter LAN 1:" the colon is at 22 and the name is the 5
      // bytes from 17.
      if (line.starts_with("Ethernet") && colon != std::string::npos && colon >= kEthernetPrefix &&
          starts_character(line[kEthernetPrefix])) {
        adapter = line.substr(kEthernetPrefix, colon - kEthernetPrefix);
      }
      continue;
    }
    if (line.find("IPv4") == std::string::npos) continue;
    const size_t sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    if (adapter && *adapter == nic && std::string_view(line).substr(sep + 3) == ip) return true;
  }
  return false;
}

std::vector<std::string> IPAddr2::netsh_args(std::string_view op,
                                             const std::optional<std::string>& mask) const {
  std::vector<std::string> args{
      "interface", "ipv4", std::string(op), "address", "name=" + config_.nic, "addr=" + config_.ip};
  if (op == "add" && mask) args.push_back("mask=" + *mask);
  return args;
}

void IPAddr2::check_values() const {
  if (!is_dotted_ipv4(config_.ip)) {
    throw OcfError::make(
        OcfStatus::OcfErrArgs,
        fmt::format("IP address {} is not a dotted-decimal IPv4 address", config_.ip));
  }
  const bool control = std::any_of(config_.nic.begin(), config_.nic.end(), [](char c) {
    // Without the cast, bytes of non-ASCII names would be negative where char is signed and would
    // count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (config_.nic.empty() || control) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Network interface name '{}' is empty or holds a control "
                                     "character",
                                     config_.nic));
  }
}

bool IPAddr2::check_if_configured() const {
  // Only the listing counts; ipconfig's exit status says nothing here.
  const ToolOutput o = run_windows_tool("ipconfig", {});
  return ipconfig_shows(o.out, config_.nic, config_.ip);
}

// Hands back the tool's output without judging its exit status; callers that need the change to
// succeed use run_netsh_and_check_status.
ToolOutput IPAddr2::run_netsh(std::string_view op, const std::optional<std::string>& mask) const {
  return run_windows_tool("netsh", netsh_args(op, mask));
}

OcfStatus IPAddr2::run_netsh_and_check_status(std::string_view op,
                                              const std::optional<std::string>& mask) const {
  const ToolOutput o = run_netsh(op, mask);
  if (o.success()) return OcfStatus::OcfSuccess;
  throw OcfError::make(
      OcfStatus::OcfErrArgs,
      fmt::format("{} cluster ip {} to interface {} failed.\nstdout is {}\nstderr "
                  "is {}",
                  op == "add" ? "adding" : "deleting", config_.ip, config_.nic, o.out, o.err));
}

OcfStatus IPAddr2::start() const {
  check_values();
  // Only interface and address are compared: an address already present with a different mask is
  // left as it is.
  if (check_if_configured()) return OcfStatus::OcfSuccess;
  // The address may sit half-configured on the adapter; whatever the delete
  // finds or fails at, the add decides.
  try {
    // The unchecked variant is used so that a failing exit status is ignored too, not just a
    // thrown OcfError.
    run_netsh("del", std::nullopt);
  } catch (const OcfError&) {
  }
  // The mask matters (and an unusable one is logged) only for an add.
  run_netsh_and_check_status("add", netmask());
  // No limit of our own: the caller ends an action that takes too long.
  while (!check_if_configured()) {
    log::debug(kTarget, "IP {} not up (yet), retrying ...\n", config_.ip);
    // When set, pause_ replaces the one-second sleep between two listings.
    if (pause_) {
      pause_();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return OcfStatus::OcfSuccess;
}

// An absent address counts as stopped, so stop can be repeated. After a delete, netsh's exit
// status decides and the listing is not read again.
OcfStatus IPAddr2::stop() const {
  if (!check_if_configured()) return OcfStatus::OcfSuccess;
  return run_netsh_and_check_status("del", std::nullopt);
}

OcfStatus IPAddr2::monitor() const {
  return check_if_configured() ? OcfStatus::OcfSuccess : OcfStatus::OcfNotRunning;
}

OcfStatus IPAddr2::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

// An inactive address is a successful description too: the state appears in the text, not in the
// returned status.
OcfStatus IPAddr2::describe() const {
  const OcfStatus state = monitor();
  const bool c = describe_colour_on();
  const std::string text = state == OcfStatus::OcfSuccess
                               ? paint("Active", Colour::Green, c) + " on interface \"" +
                                     paint(config_.nic, Colour::Blue, c) + "\""
                               : paint("Inactive", Colour::Magenta, c) + " (on this node)";
  write_stdout(
      fmt::format("Cluster IP {} current state is {}", paint(config_.ip, Colour::Blue, c), text));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
