// The built agent program as the filesystem and cluster IP agents, with the
// fake Windows tools installed beside it (Windows looks there before its own
// system folder, where Wine keeps an ipconfig and a netsh of its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agent_program.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::ScopedEnv;
using zundar::testing::write_file;

namespace {

using zundar::testing::Env;
using zundar::testing::kExe;
using zundar::testing::Result;
using zundar::testing::without_time;

// A text as the fake's call log writes it inside an argument's quotes.
std::string escaped(const std::string& text) {
  // The result is only ever searched for in the call log, so it must match that log byte for byte.
  // The text "E:\" with its quotes comes out as \"E:\\\" here.
  std::string out;
  for (char c : text) {
    // Only the extra backslash is added here. The quote or backslash itself is appended by the
    // last branch below, so the three branches must stay separate from this test.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Linux finds the fakes beside the agent only through PATH.
class DiskAndIpAgents : public zundar::testing::AgentProgramTest {
 protected:
  DiskAndIpAgents() : AgentProgramTest(Tools::BesideAgents) {
    // The first two names carry .exe on every platform, while netsh and ipconfig take the
    // platform's suffix. The tests that take tools away on Linux therefore remove plain netsh and
    // ipconfig.
    for (const std::string& tool : {std::string("powershell.exe"), std::string("mountvol.exe"),
                                    std::string("netsh") + kExe, std::string("ipconfig") + kExe}) {
      install_tool(tool);
    }
    for (const char* name : {"filesystem", "ipaddr2"}) install_agent(name);
    // The listings are copied under short names into the fakes' directory, so that a scenario can
    // print one with a line such as "cat en.txt".
    write_file(fakes_.dir().path() / "en.txt", read_file(data_ / "ipconfig_en.txt"));
    write_file(fakes_.dir().path() / "de.txt", read_file(data_ / "ipconfig_de.txt"));
  }

  // Adds no defaults. Tests with a malformed, empty or absent parameter call this directly, since
  // the two helpers below would put a good value in as well.
  Result run(const std::string& agent, const std::string& action, Env env) {
    return run_agent(agent, {action}, std::move(env));
  }
  // The device is fixed and a caller's extra variables stay in front of it. No test passes a key
  // that this helper also sets, so nothing here depends on which of two equal keys wins.
  Result filesystem(const std::string& action, const std::string& directory = "E:", Env env = {}) {
    env.emplace_back("OCF_RESKEY_device", "/dev/velk7p2");
    env.emplace_back("OCF_RESKEY_directory", directory);
    return run("filesystem", action, std::move(env));
  }
  // Address and interface match an entry of en.txt and are absent from de.txt, so a test chooses
  // between present and absent just by the listing it has ipconfig print.
  Result ipaddr2(const std::string& action, Env env = {}) {
    env.insert(env.begin(),
               {{"OCF_RESKEY_ip", "10.0.0.5"}, {"OCF_RESKEY_nic", "Ethernet Instance 0"}});
    return run("ipaddr2", action, std::move(env));
  }
};

// ---- filesystem ----

TEST_F(DiskAndIpAgents, FilesystemStartAndStopRunOneScriptEach) {
  fakes_.scenario("powershell", "exit 0\n");
  Result start = filesystem("start");
  EXPECT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "");
  Result stop = filesystem("stop");
  EXPECT_EQ(stop.code, 0) << stop.err;
  // The log grows over both runs: index 0 is the start and index 1 the stop. The size is asserted,
  // not just expected, because the lines below index into it.
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // One argument holds the whole script, the disk lookup first.
  const std::string start_prefix =
      "powershell \"-command\" \"" + escaped("\n$i = 0;\nwhile ($true) {\n");
  // rfind with position 0 can match only at the very beginning, so this is a starts-with check
  // that does not scan the long script.
  EXPECT_EQ(c[0].rfind(start_prefix, 0), 0u) << c[0];
  // The limit on lookups is what differs: start goes on until the counter reaches 30, stop gives
  // up at 1.
  EXPECT_NE(c[0].find(escaped("if ($i -ge 30) { break }")), std::string::npos);
  // The directory was given as "E:", but the script must name it with a closing backslash.
  EXPECT_NE(c[0].find(escaped("Add-PartitionAccessPath -AccessPath \"E:\\\";")), std::string::npos)
      << c[0];
  EXPECT_NE(c[1].find(escaped("if ($i -ge 1) { break }")), std::string::npos);
  EXPECT_EQ(c[1].find("Add-PartitionAccessPath"), std::string::npos);
}

TEST_F(DiskAndIpAgents, FilesystemScriptOutcomes) {
  // A start whose disk never shows up: the script's own output comes back
  // in the message.
  std::string lookups;
  // Gives 29 lines, (1) to (29), as a lookup limited to 30 would print between its tries. The
  // "\\r" stays a backslash and an r in the scenario, and the fake turns it into a carriage
  // return. The real newline ends the scenario line.
  for (int i = 1; i < 30; ++i)
    lookups += "out quellix disk not ready (yet), retrying ... (" + std::to_string(i) + ")\\r\n";
  fakes_.scenario("powershell",
                  lookups + "out couldn't find disk with minor 7\\r\nerr oops\nexit 1\n");
  // The script's exit status 1 is not passed on: the agent answers with 2, the OCF code for bad
  // arguments.
  Result missing = filesystem("start");
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  // The log line opens with the current time, which is replaced by a fixed T so that the beginning
  // can be compared as text.
  const std::string err = without_time(missing.err);
  EXPECT_EQ(
      err.rfind("[T ERROR kolvar] OCF Result is OcfErrArgs msg is powershell process returned "
                "status exit code: 1, stdout is quellix disk not ready (yet), retrying ... (1)\r\n",
                0),
      0u)
      << err;
  // Each further line of a message is indented by four spaces, also where the tool's output ends
  // in a newline. That is why a line of blanks stands before "Returning".
  EXPECT_NE(
      err.find("(29)\r\n    couldn't find disk with minor 7\r\n     stderr is oops\n    \n    "
               "Returning OcfErrArgs\n"),
      std::string::npos)
      << err;

  // A stop where the disk is absent succeeds with the same line.
  fakes_.scenario("powershell", "out couldn't find disk with minor 7\\r\nexit 0\n");
  // The exit status alone decides. The same text on stdout came with status 1 above and failed,
  // and with status 0 it must not.
  EXPECT_EQ(filesystem("stop").code, 0);

  // A mount point that never became readable fails the start.
  fakes_.scenario("powershell",
                  "out File system still not mounted on E:\\\\, giving up\\r\nexit 1\n");
  Result unreadable = filesystem("start");
  EXPECT_EQ(unreadable.code, 2);
  EXPECT_NE(unreadable.err.find("status exit code: 1, stdout is File system still not mounted on "
                                "E:\\, giving up"),
            std::string::npos)
      << unreadable.err;
}

TEST_F(DiskAndIpAgents, FilesystemMonitorAsksMountvol) {
  // The first two cases differ in the trailing backslash of the directory, yet expect the same
  // call: one is added where it is missing and not doubled where it is there.
  struct Case {
    std::string directory, scenario;
    int code;
    std::string call;
  } cases[] = {
      {"E:", "out    \\\\?\\Volume{1b2c}\\\\\\r\nexit 0", 0, "mountvol \"E:\\\\\" \"/L\""},
      {"E:\\", "exit 1", 7, "mountvol \"E:\\\\\" \"/L\""},
      {"C:\\cluster data", "err The file or directory is not a reparse point.\\r\nexit 1", 7,
       "mountvol \"C:\\\\cluster data\\\\\" \"/L\""},
  };
  for (const auto& c : cases) {
    fakes_.scenario("mountvol", c.scenario + "\n");
    // Both action names must behave alike, so each case runs twice against the same scenario.
    for (const char* action : {"monitor", "status"}) {
      Result r = filesystem(action, c.directory);
      // Any failure of mountvol here means "not running" (7), not an error, and its stderr must
      // not leak into the agent's own.
      EXPECT_EQ(r.code, c.code) << c.directory;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(calls().back(), c.call);
    }
  }
}

TEST_F(DiskAndIpAgents, FilesystemDescribeMetaDataAndBadDevices) {
  Result plain = filesystem("describe");
  EXPECT_EQ(plain.code, 0);
  // The configured directory, not the mount point.
  EXPECT_EQ(plain.out, "Mountpoint for device /dev/velk7p2 is E:");
  // Output to a pipe is plain by default. The variable forces the colours, and 34 is the terminal
  // code for blue, 0 the reset.
  EXPECT_EQ(filesystem("describe", "E:", {{"CLICOLOR_FORCE", "1"}}).out,
            "Mountpoint for device \x1b[34m/dev/velk7p2\x1b[0m is \x1b[34mE:\x1b[0m");
  Result meta = filesystem("meta-data");
  EXPECT_EQ(meta.code, 0);
  EXPECT_EQ(meta.err, "");
  EXPECT_EQ(meta.out, read_file(data_ / "filesystem.xml"));
  // Covers all three runs above: neither describe nor meta-data may start a tool.
  EXPECT_TRUE(calls().empty());

  // A malformed device fails every action, before any tool runs.
  for (const char* action : {"meta-data", "describe", "monitor"}) {
    // The partition is expected after a p, as in velk123p3, and here an x follows the digit. Even
    // meta-data is refused, so the parameters are parsed before the action is looked at.
    Result r = run("filesystem", action,
                   {{"OCF_RESKEY_device", "/dev/velk7x"}, {"OCF_RESKEY_directory", "E:"}});
    EXPECT_EQ(r.code, 2) << action;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("OcfErrArgs msg is Would expect letter p if partition is specified (try "
                         "/dev/velk123p3), device is /dev/velk7x"),
              std::string::npos)
        << r.err;
  }
  // The capitalised word is not accepted as a boolean, and again this stops even meta-data.
  Result hyper_v = filesystem("meta-data", "E:", {{"OCF_RESKEY_hyper_v", "True"}});
  EXPECT_EQ(hyper_v.code, 2);
  EXPECT_NE(hyper_v.err.find("'True' provided by hyper_v"), std::string::npos) << hyper_v.err;
  // 3 is the OCF code for an action that is not implemented. The parameters are good here, so the
  // refusal comes from the action itself.
  for (const char* action : {"promote", "demote", "mask", "unmask", "migrate_to", "node-lost"}) {
    EXPECT_EQ(filesystem(action).code, 3) << action;
  }
  EXPECT_TRUE(calls().empty());
}

// ---- cluster IP ----

TEST_F(DiskAndIpAgents, IpMonitorAndDescribeReadTheListing) {
  // The second case gives a name that is only the beginning of the real one, so interface names
  // must be compared whole. The last two cases do the same work on a German listing, where
  // matching English labels would find nothing.
  struct Case {
    std::string listing, ip, nic;
    int code;
  } cases[] = {
      {"en.txt", "10.0.0.5", "Ethernet Instance 0", 0},
      {"en.txt", "10.0.0.5", "Ethernet Instance", 7},
      {"en.txt", "10.0.0.100", "Ethernet Instance 0", 7},
      {"en.txt", "192.168.1.20", "Ethernet Instance 0", 7},
      {"de.txt", "192.168.178.30", "Ethernet", 0},
      {"de.txt", "192.168.178.44", "Ethernet", 7},
  };
  for (const auto& c : cases) {
    // The listing is followed by exit status 1 on purpose: the answer must come from the text
    // alone, whatever status ipconfig ends with.
    fakes_.scenario("ipconfig", "cat " + c.listing + "\nexit 1\n");
    Result r = run("ipaddr2", "monitor", {{"OCF_RESKEY_ip", c.ip}, {"OCF_RESKEY_nic", c.nic}});
    EXPECT_EQ(r.code, c.code) << c.ip << " on " << c.nic;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  fakes_.scenario("ipconfig", "cat en.txt\n");
  EXPECT_EQ(ipaddr2("describe").out,
            "Cluster IP 10.0.0.5 current state is Active on interface \"Ethernet Instance 0\"");
  EXPECT_EQ(ipaddr2("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Cluster IP \x1b[34m10.0.0.5\x1b[0m current state is \x1b[32mActive\x1b[0m on "
            "interface \"\x1b[34mEthernet Instance 0\x1b[0m\"");
  fakes_.scenario("ipconfig", "cat de.txt\n");
  // An absent address is an ordinary answer for describe, with no interface named, since the
  // address is on none.
  EXPECT_EQ(ipaddr2("describe").out,
            "Cluster IP 10.0.0.5 current state is Inactive (on this node)");
  EXPECT_EQ(ipaddr2("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Cluster IP \x1b[34m10.0.0.5\x1b[0m current state is \x1b[35mInactive\x1b[0m (on this "
            "node)");
  // ipconfig is run without arguments, and no other tool is needed to read the state.
  for (const auto& call : calls()) EXPECT_EQ(call, "ipconfig");
}

TEST_F(DiskAndIpAgents, IpStartAndStop) {
  // The delete names interface and address but never a mask, even when one is configured. Start
  // and stop share this exact call.
  const std::string del =
      "netsh \"interface\" \"ipv4\" \"del\" \"address\" \"name=Ethernet Instance 0\" "
      "\"addr=10.0.0.5\"";
  const std::string add =
      "netsh \"interface\" \"ipv4\" \"add\" \"address\" \"name=Ethernet Instance 0\" "
      "\"addr=10.0.0.5\"";
  // Absent at first, there after the add; the failing delete is ignored.
  fakes_.scenario("ipconfig", "[ #2]\ncat en.txt\n[*]\ncat de.txt\n");
  // The section matches only calls containing "del". The add matches none and succeeds, so a start
  // that stopped at the failed delete would show up below.
  fakes_.scenario("netsh", "[*del*]\nerr The object is not there.\\r\nexit 1\n");
  Result start = ipaddr2("start", {{"OCF_RESKEY_cidr_netmask", "24"}});
  EXPECT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.err, "");
  // The order matters: look, delete what may be left over, add, then look again until the address
  // shows. A prefix of 24 sets the first 24 bits, hence 255.255.255.0.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ipconfig", del, add + " \"mask=255.255.255.0\"",
                                               "ipconfig"}));

  // Present: start and stop's check only; then stop deletes it.
  fakes_.scenario("ipconfig", "cat en.txt\n");
  fakes_.scenario("netsh", "exit 0\n");
  // The log still holds the four calls of the first start, so only the growth is compared: one
  // ipconfig and no netsh.
  const size_t before = calls().size();
  EXPECT_EQ(ipaddr2("start").code, 0);
  EXPECT_EQ(calls().size(), before + 1);
  EXPECT_EQ(ipaddr2("stop", {{"OCF_RESKEY_cidr_netmask", "24"}}).code, 0);
  EXPECT_EQ(calls().back(), del);
  // Absent: stop runs no netsh.
  fakes_.scenario("ipconfig", "cat de.txt\n");
  const size_t before_stop = calls().size();
  EXPECT_EQ(ipaddr2("stop").code, 0);
  EXPECT_EQ(calls().size(), before_stop + 1);
}

TEST_F(DiskAndIpAgents, IpNetshFailures) {
  fakes_.scenario("ipconfig", "cat de.txt\n");
  // No section, so both the delete and the add fail. The message must be about the add, as the
  // delete's failure is dropped.
  fakes_.scenario("netsh",
                  "out The filename, directory name, or volume label syntax is incorrect.\\r\n"
                  "err bad\nexit 1\n");
  Result start = ipaddr2("start");
  EXPECT_EQ(start.code, 2);
  EXPECT_EQ(without_time(start.err),
            "[T ERROR kolvar] OCF Result is OcfErrArgs msg is adding cluster ip 10.0.0.5 to "
            "interface Ethernet Instance 0 failed.\n    stdout is The filename, directory name, or "
            "volume label syntax is incorrect.\r\n    \n    stderr is bad\n    \n    Returning "
            "OcfErrArgs\n");
  fakes_.scenario("ipconfig", "cat en.txt\n");
  // Unlike in start, a failed delete is an error here: the address was seen in the listing and
  // would remain.
  Result stop = ipaddr2("stop");
  EXPECT_EQ(stop.code, 2);
  EXPECT_NE(stop.err.find("msg is deleting cluster ip 10.0.0.5 to interface Ethernet Instance 0 "
                          "failed.\n    stdout is "),
            std::string::npos)
      << stop.err;
}

TEST_F(DiskAndIpAgents, IpMaskValues) {
  fakes_.scenario("ipconfig", "[*]\ncat de.txt\n");
  // The failing add ends the start. With a listing that never shows the address, a successful add
  // would leave it waiting forever. It also makes the add the last call in the log.
  fakes_.scenario("netsh", "[*add*]\nexit 1\n");
  // A prefix of 20 leaves four bits for the third byte, 11110000 or 240. An empty reason marks a
  // value that parses. The others give no mask argument at all, rather than a failure.
  struct Case {
    std::string cidr, mask_arg, reason;
  } cases[] = {
      {"0", " \"mask=0.0.0.0\"", ""},
      {"20", " \"mask=255.255.240.0\"", ""},
      {"abc", "", "invalid digit found in string"},
      {"", "", "cannot parse integer from empty string"},
      {"33", "", "number too large to fit in target type"},
      {"-1", "", "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    Result r =
        ipaddr2("start", {{"OCF_RESKEY_cidr_netmask", c.cidr}, {"OCF_RESKEY_loglevel", "debug"}});
    // This 2 comes from the add that is made to fail, in the good cases as well, so it says
    // nothing about the mask.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(calls().back(),
              "netsh \"interface\" \"ipv4\" \"add\" \"address\" \"name=Ethernet Instance 0\" "
              "\"addr=10.0.0.5\"" +
                  c.mask_arg);
    const std::string debug = "DEBUG kolvar::ipaddr2] Could not parse cidr " + c.cidr +
                              " (must be an integer between 0 and 32) error is " + c.reason + "\n";
    // Compares two truth values: the debug line must be there exactly when a reason is given, so a
    // valid mask must not log it either.
    EXPECT_EQ(r.err.find(debug) != std::string::npos, !c.reason.empty()) << r.err;
  }
  // An address already there is not added, so its mask is never read.
  fakes_.scenario("ipconfig", "cat en.txt\n");
  Result present =
      ipaddr2("start", {{"OCF_RESKEY_cidr_netmask", "abc"}, {"OCF_RESKEY_loglevel", "debug"}});
  EXPECT_EQ(present.code, 0);
  EXPECT_EQ(present.err, "");
}

TEST_F(DiskAndIpAgents, IpValuesThatCannotBeShownAreRefusedByStartOnly) {
  // Refused are too few parts, a part above 255, a leading zero, a trailing blank and IPv6, then
  // an empty name and one with a line break. The message indents what follows that break by four
  // spaces.
  struct Case {
    std::string ip, nic, msg;
  } cases[] = {
      {"10.0.0", "LAN", "IP address 10.0.0 is not a dotted-decimal IPv4 address"},
      {"10.0.0.256", "LAN", "IP address 10.0.0.256 is not a dotted-decimal IPv4 address"},
      {"10.0.0.05", "LAN", "IP address 10.0.0.05 is not a dotted-decimal IPv4 address"},
      {"10.0.0.5 ", "LAN", "IP address 10.0.0.5  is not a dotted-decimal IPv4 address"},
      {"fe80::1", "LAN", "IP address fe80::1 is not a dotted-decimal IPv4 address"},
      {"10.0.0.5", "", "Network interface name '' is empty or holds a control character"},
      {"10.0.0.5", "LAN\r\nx",
       "Network interface name 'LAN\r\n    x' is empty or holds a control character"},
  };
  // The listing shows 10.0.0.5 on Ethernet Instance 0, and none of these.
  fakes_.scenario("ipconfig", "cat en.txt\n");
  fakes_.scenario("netsh", "exit 0\n");
  for (const auto& c : cases) {
    const Env env = {{"OCF_RESKEY_ip", c.ip}, {"OCF_RESKEY_nic", c.nic}};
    // Start would add what ipconfig never shows and wait for it without end:
    // it refuses before any tool runs.
    fs::remove(fakes_.dir().path() / "calls.log");
    Result start = run("ipaddr2", "start", env);
    EXPECT_EQ(start.code, 2) << c.ip;
    EXPECT_EQ(start.out, "");
    EXPECT_NE(start.err.find("OcfErrArgs msg is " + c.msg), std::string::npos) << start.err;
    EXPECT_TRUE(calls().empty()) << c.ip;
    // Stop and monitor take the values as they are: such an address is not
    // there, so stop has nothing to remove and monitor says not running.
    Result stop = run("ipaddr2", "stop", env);
    EXPECT_EQ(stop.code, 0) << c.ip << stop.err;
    EXPECT_EQ(stop.err, "");
    Result monitor = run("ipaddr2", "monitor", env);
    EXPECT_EQ(monitor.code, 7) << c.ip << monitor.err;
    EXPECT_EQ(monitor.err, "");
    Result describe = run("ipaddr2", "describe", env);
    EXPECT_EQ(describe.code, 0) << c.ip << describe.err;
    EXPECT_EQ(describe.out, "Cluster IP " + c.ip + " current state is Inactive (on this node)");
    // One listing each for stop, monitor and describe, and no netsh, although netsh would have
    // succeeded.
    EXPECT_EQ(calls(), (std::vector<std::string>{"ipconfig", "ipconfig", "ipconfig"})) << c.ip;
  }
  // Meta-data needs only the keys.
  Result meta = run("ipaddr2", "meta-data", {{"OCF_RESKEY_ip", "x"}, {"OCF_RESKEY_nic", ""}});
  EXPECT_EQ(meta.code, 0);
  EXPECT_EQ(meta.out, read_file(data_ / "ipaddr2.xml"));
  Result missing = run("ipaddr2", "meta-data", {{"OCF_RESKEY_ip", "10.0.0.5"}});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("missing value for field nic"), std::string::npos);
  for (const char* action : {"promote", "mask", "node-lost"}) EXPECT_EQ(ipaddr2(action).code, 3);
}

#ifndef _WIN32
// Wine brings an ipconfig and a netsh of its own, so only Linux can take the
// tools away.
TEST_F(DiskAndIpAgents, MissingTools) {
  // The path now names a directory without the fakes, so a lookup by name finds none of them.
  ScopedEnv empty_path("PATH", dir_.str());
  fs::remove_all(bin_ / "netsh");
  fs::remove_all(bin_ / "ipconfig");
  struct Case {
    std::string agent, action, msg;
  } cases[] = {
      {"filesystem", "start",
       "Couldn't execute powershell, is it installed at all? (error message is "},
      {"filesystem", "stop",
       "Couldn't execute powershell, is it installed at all? (error message is "},
      {"filesystem", "monitor",
       "Couldn't execute mountvol, is it installed at all? (error message is "},
      {"ipaddr2", "monitor",
       "Couldn't run ipconfig, is should be installed .. is this a Windows machine at all? (error "
       "message is "},
      {"ipaddr2", "describe",
       "Couldn't run ipconfig, is should be installed .. is this a Windows machine at all? (error "
       "message is "},
  };
  for (const auto& c : cases) {
    Result r = c.agent == "filesystem" ? filesystem(c.action) : ipaddr2(c.action);
    // 5 is the OCF code for a missing installation. Monitor must not turn a tool it cannot run
    // into 7, which would read as a cleanly stopped resource.
    EXPECT_EQ(r.code, 5) << c.agent << " " << c.action;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("OcfErrInstalled msg is " + c.msg), std::string::npos) << r.err;
  }
}

// netsh alone missing: the delete before the add is ignored, the add is not.
TEST_F(DiskAndIpAgents, MissingNetsh) {
  fs::remove(bin_ / "netsh");
  // Narrowing the path to the agents' directory keeps the fake ipconfig within reach while ruling
  // out a netsh from elsewhere on the machine.
  ScopedEnv only_agents("PATH", bin_.string());
  fakes_.scenario("ipconfig", "cat de.txt\n");
  Result start = ipaddr2("start");
  EXPECT_EQ(start.code, 5);
  EXPECT_NE(start.err.find("msg is Couldn't run netsh, is should be installed .. is this a Windows "
                           "machine at all? (error message is "),
            std::string::npos)
      << start.err;
  fakes_.scenario("ipconfig", "cat en.txt\n");
  // The listing shows the address, so stop does need netsh, and its absence is reported rather
  // than ignored.
  EXPECT_EQ(ipaddr2("stop").code, 5);
}
#endif

}  // namespace
