#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ocf/config_check.hpp"
#include "ocf/ocf.hpp"
#include "ocf_agents.hpp"
#include "test_support.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

using namespace std::chrono_literals;
using zundar::Error;
using zundar::ocf::OcfAction;
using zundar::ocf::OcfState;
using zundar::testing::FakeAgents;
using zundar::testing::ScopedEnv;
using Lines = std::vector<std::string>;

namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines logged for the variables of the first run of `agent`.
Lines env_of_run(const Lines& calls, size_t run_index) {
  Lines out;
  size_t seen = 0;
  bool in = false;
  for (const auto& l : calls) {
    if (!l.starts_with("  ")) {
      in = seen++ == run_index;
      continue;
    }
    if (in) out.push_back(l.substr(2));
  }
  return out;
}

const std::string kBullet = "\u2022", kOrdinal = "\u00ba", kCross = "\u00d7";
const std::string kGreen = "\x1b[1;32m", kRed = "\x1b[1;31m", kReset = "\x1b[0m";

}  // namespace

TEST(OcfEntry, Parse) {
  struct Case {
    std::string entry;
    std::string prog;  // empty: malformed
    std::string args;
  };
  const Case cases[] = {
      {"ocf:ostrel:velk velk_resource=r0", "ocf/ostrel/velk", "velk_resource=r0"},
      {"ocf:a:b:c k=v", "ocf/a:b/c", "k=v"},
      // The pattern decides where the prose is unclear: the vendor is the
      // longest run that still leaves a non-empty agent.
      {"ocf:a:b: x", "ocf/a/b:", "x"},
      {"ocf:a::: x", "ocf/a:/:", "x"},
      {"ocf:a:b   ", "ocf/a/b", ""},
      {"ocf:a:b \n\t k=v  x=\n", "ocf/a/b", "k=v  x=\n"},
      {"ocf:a:b\xc2\xa0k=v", "ocf/a/b", "k=v"},         // NO-BREAK SPACE
      {"ocf:a:b\xe3\x80\x80k=v", "ocf/a/b", "k=v"},     // IDEOGRAPHIC SPACE
      {"ocf:a:\xc3\xa9 k=v", "ocf/a/\xc3\xa9", "k=v"},  // other letters are word
      {"ocf:ostrel:velk", "", ""},
      {"ocf:ostrel:velk\n", "ocf/ostrel/velk", ""},
      {"ocf::velk x", "", ""},
      {"ocf:ostrel: x", "", ""},
      {"ocf:velk x", "", ""},
      {"OCF:a:b x", "", ""},
      {" ocf:a:b x", "", ""},
      {"lsb:a:b x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    if (c.prog.empty()) {
      EXPECT_EQ(error_of([&] { OcfAction::parse_ocf(c.entry); }),
                "Malformed OCF string: " + c.entry);
      continue;
    }
    const OcfAction a = OcfAction::parse_ocf(c.entry);
    EXPECT_EQ(a.prog(), c.prog) << c.entry;
    EXPECT_EQ(a.args(), c.args) << c.entry;
    EXPECT_FALSE(a.is_master_slave());
    EXPECT_TRUE(a.dummy_monitor());
  }
}

TEST(OcfEntry, CapabilitiesFromMetaData) {
  FakeAgents agents;
  agents.add("t", "velk", "velk");
  agents.add("t", "guard", "guard");
  agents.add("t", "vm", "vm");
  agents.add("t", "once", "once");
  agents.add("t", "service", "service");
  agents.add("t", "broken", "", "[meta-data]\nout <resource-agent>\nexit 1\n");
  agents.add("t", "silent", "", "[meta-data]\nexit 2\n");
  struct Case {
    std::string agent;
    bool master_slave, mask, migrate, node_lost, dummy, has_meta_data;
  };
  const Case cases[] = {
      {"velk", true, false, false, false, false, true},
      {"guard", false, true, false, false, true, true},
      {"vm", false, false, true, true, false, true},
      {"once", false, false, false, false, true, true},
      {"service", false, false, false, false, false, true},
      {"broken", false, false, false, false, true, false},
      {"silent", false, false, false, false, true, false},
      {"missing", false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    zundar::log::Capture logs;
    const OcfAction a("ocf:t:" + c.agent + " x=1", agents.options());
    EXPECT_EQ(a.is_master_slave(), c.master_slave) << c.agent;
    EXPECT_EQ(a.supports_mask(), c.mask) << c.agent;
    EXPECT_EQ(a.supports_migrate_to(), c.migrate) << c.agent;
    EXPECT_EQ(a.supports_node_lost(), c.node_lost) << c.agent;
    EXPECT_EQ(a.dummy_monitor(), c.dummy) << c.agent;
    EXPECT_EQ(a.resource_agent().has_value(), c.has_meta_data) << c.agent;
    // A document that does not read is warned about with the whole output;
    // an agent that cannot be started is not.
    const auto records = logs.records();
    const bool warned = std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.level == zundar::log::Level::Warn &&
             r.message.starts_with("Couldn't parse XML output ") &&
             r.target == "zundar::ocf_windows";
    });
    EXPECT_EQ(warned, c.agent == "broken" || c.agent == "silent") << c.agent;
    if (c.agent == "broken") {
      EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.message.starts_with("Couldn't parse XML output <resource-agent>\n error is ");
      }));
    }
  }
  // Each agent ran "meta-data" once, with its words.
  EXPECT_EQ(agents.runs().size(), 7u);
  EXPECT_TRUE(has(agents.runs(), "velk \"meta-data\""));
}

TEST(OcfEntry, ProgramMissingOrNotRunnable) {
  FakeAgents agents;
  OcfAction missing("ocf:t:nothing x=1", agents.options());
  EXPECT_FALSE(missing.resource_agent());
  try {
    missing.run("start");
    ADD_FAILURE() << "a missing program ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.message();
  }
#ifndef _WIN32
  agents.add("t", "plain", "service");
  const auto path = agents.base().path() / "ocf" / "t" / "plain";
  // A copy of our own: the installed file may be a link to the shared fake.
  std::filesystem::remove(path);
  zundar::testing::write_file(path, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  OcfAction plain("ocf:t:plain x=1", agents.options());
  EXPECT_FALSE(plain.resource_agent());
  EXPECT_NE(error_of([&] { plain.start(); }), "no error");
#endif
  EXPECT_TRUE(agents.runs().empty());
}

TEST(OcfRun, EnvironmentOfARun) {
  FakeAgents agents;
  agents.add("t", "service", "service");
  agents.add("t", "vm", "vm", "[migrate_to #2]\nexit 1\n");
  ScopedEnv log_env("FAKE_LOG_ENV", "OCF_RESKEY_*,ZUNDAR_CALLER,CLICOLOR_FORCE");
  ScopedEnv caller("ZUNDAR_CALLER", "kept");
  ScopedEnv caller_key("OCF_RESKEY_a", "from caller");
  ScopedEnv caller_other("OCF_RESKEY_zz", "from caller");

  OcfAction svc("ocf:t:service a=1 b c=x=y d= name='my vm' a=2 =v", agents.options());
  agents.clear_calls();
  svc.run("start");
  EXPECT_EQ(
      env_of_run(agents.calls(), 0),
      (Lines{"env OCF_RESKEY_=v", "env OCF_RESKEY_a=2", "env OCF_RESKEY_c=x=y",
             "env OCF_RESKEY_d=", "env OCF_RESKEY_name=my vm", "env OCF_RESKEY_zz=from caller",
             "env ZUNDAR_CALLER=kept", "env CLICOLOR_FORCE unset"}));

  // A node name lives for its one run only, failed or not, and beats a word
  // of the same key.
  OcfAction vm("ocf:t:vm node=x lost_node=y", agents.options());
  OcfAction bare_vm("ocf:t:vm   ", agents.options());
  agents.clear_calls();
  vm.migrate_to("alpha");
  EXPECT_EQ(error_of([&] { vm.migrate_to("beta"); }),
            "OCF resource program ocf/t/vm  action migrate_to returned status 1");
  vm.run("start");
  vm.node_lost("gamma");
  bare_vm.run("start");
  bare_vm.node_lost("delta");
  bare_vm.run("stop");
  const auto calls = agents.calls();
  auto keys = [&](size_t i) {
    Lines out;
    for (auto& l : env_of_run(calls, i)) {
      if (l.starts_with("env OCF_RESKEY_node") || l.starts_with("env OCF_RESKEY_lost_node")) {
        out.push_back(l.substr(4));
      }
    }
    return out;
  };
  EXPECT_EQ(agents.runs(),
            (Lines{"vm \"migrate_to\"", "vm \"migrate_to\"", "vm \"start\"", "vm \"node-lost\"",
                   "vm \"start\"", "vm \"node-lost\"", "vm \"stop\""}));
  EXPECT_EQ(keys(0), (Lines{"OCF_RESKEY_lost_node=y", "OCF_RESKEY_node=alpha"}));
  EXPECT_EQ(keys(1), (Lines{"OCF_RESKEY_lost_node=y", "OCF_RESKEY_node=beta"}));
  EXPECT_EQ(keys(2), (Lines{"OCF_RESKEY_lost_node=y", "OCF_RESKEY_node=x"}));
  EXPECT_EQ(keys(3), (Lines{"OCF_RESKEY_lost_node=gamma", "OCF_RESKEY_node=x"}));
  EXPECT_EQ(keys(4), Lines{});
  EXPECT_EQ(keys(5), Lines{"OCF_RESKEY_lost_node=delta"});
  EXPECT_EQ(keys(6), Lines{});
}

TEST(OcfRun, ColourForcedOnlyForATerminal) {
  FakeAgents agents;
  agents.add("t", "service", "service");
  ScopedEnv log_env("FAKE_LOG_ENV", "CLICOLOR_FORCE");
  auto options = agents.options();
  OcfAction piped("ocf:t:service x=1", options);
  options.stdout_is_terminal = [] { return true; };
  OcfAction tty("ocf:t:service x=1", options);
  agents.clear_calls();
  piped.run("start");
  tty.run("start");
  tty.run_and_return_stdout("describe");
  EXPECT_EQ(agents.calls(),
            (Lines{"service \"start\"", "  env CLICOLOR_FORCE unset", "service \"start\"",
                   "  env CLICOLOR_FORCE=1", "service \"describe\"", "  env CLICOLOR_FORCE=1"}));
}

// On a terminal the agents get colour exactly when this process colours its
// own output: NO_COLOR (even empty) or CLICOLOR=0 keep them plain as well.
TEST(OcfRun, AgentsColourByTheProgramsOwnRule) {
  FakeAgents agents;
  agents.add("t", "service", "service");
  ScopedEnv log_env("FAKE_LOG_ENV", "CLICOLOR_FORCE");
  auto options = agents.options();
  options.stdout_is_terminal = [] { return true; };
  OcfAction tty("ocf:t:service x=1", options);
  using Env = std::optional<std::string>;
  struct Case {
    Env force, no_color, clicolor;
    std::string logged;  // what the agent finds
  };
  const std::vector<Case> cases = {
      {{}, "1", {}, "  env CLICOLOR_FORCE unset"},
      {{}, {}, "0", "  env CLICOLOR_FORCE unset"},
      {"0", "1", {}, "  env CLICOLOR_FORCE=0"},
      {"1", "1", {}, "  env CLICOLOR_FORCE=1"},
      {{}, {}, "1", "  env CLICOLOR_FORCE=1"},
      {{}, {}, {}, "  env CLICOLOR_FORCE=1"},
#ifndef _WIN32
      // Windows keeps no variable with an empty value: setting one removes it.
      {{}, "", {}, "  env CLICOLOR_FORCE unset"},
#endif
  };
  for (const auto& c : cases) {
    ScopedEnv force("CLICOLOR_FORCE", c.force);
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv clicolor("CLICOLOR", c.clicolor);
    agents.clear_calls();
    tty.run("start");
    EXPECT_EQ(agents.calls(), (Lines{"service \"start\"", c.logged}))
        << c.force.value_or("-") << " " << c.no_color.value_or("-") << " "
        << c.clicolor.value_or("-");
  }
}

TEST(OcfRun, WordsThatCannotBePassedStartNothing) {
  FakeAgents agents;
  agents.add("t", "service", "service");
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"ocf:t:service name='my vm", "missing closing quote"},
      {"ocf:t:service name=a\\", "missing character after backslash"},
      // A NUL would cut the variable short or smuggle in another one.
      {std::string("ocf:t:service name=a\0b=c", 25), "nul byte found in provided data"},
      {std::string("ocf:t:service na\0me=a", 21), "nul byte found in provided data"},
      {std::string("ocf:t:serv\0ice x=1", 18), "nul byte found in provided data"},
  };
  // A word the start refuses is refused naming the agent's program.
  const auto refused = [](const std::string& error, const std::string& cause) {
    return error == cause ||
           (error.starts_with("cannot start '") && error.ends_with("': " + cause) &&
            error.find('\0') == std::string::npos);
  };
  for (const auto& c : cases) {
    OcfAction a(c.entry, agents.options());
    EXPECT_FALSE(a.resource_agent());
    EXPECT_TRUE(a.dummy_monitor());
    const std::string start = error_of([&] { a.start(); });
    EXPECT_TRUE(refused(start, c.error)) << start;
    const std::string state = error_of([&] { a.ocf_state(); });
    EXPECT_TRUE(refused(state, c.error)) << state;
  }
  EXPECT_TRUE(agents.runs().empty());
}

// What every run refuses is refused without a run by the check that the
// daemon's start-up and the control program share, naming entry and reason.
TEST(OcfCheck, EntriesNoRunCouldStart) {
  struct Case {
    std::string entry;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"ocf:t:service name='my vm'", ""},
      {"ocf:t:service name=\"web-app\" x=a\\ b", ""},
      {"ocf:t:service", "Malformed OCF string: ocf:t:service"},
      {"ocf:t:service name=\"web-app",
       "Malformed OCF string: ocf:t:service name=\"web-app (missing closing quote)"},
      {"ocf:t:service name=a\\",
       "Malformed OCF string: ocf:t:service name=a\\ (missing character after backslash)"},
      {std::string("ocf:t:service name=a\0b=c", 25),
       std::string("Malformed OCF string: ocf:t:service name=a\0b=c", 47) +
           " (nul byte found in provided data)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { OcfAction::check_entry(c.entry); }),
              c.error.empty() ? "no error" : c.error)
        << c.entry;
  }
}

TEST(OcfCheck, AWholeConfiguration) {
  using zundar::config::parse_config;
  // A promoter brings the version check; these tools pass it.
  zundar::testing::Fakes fakes;
  fakes.scenario("velkadm",
                 "out VELKADM_VERSION_CODE=0x091d00\nout VELK_KERNEL_VERSION_CODE=0x090107\n");
  auto check = [](const std::string& text) {
    try {
      zundar::ocf::check_config(parse_config(text), zundar::config::Judge::Daemon);
    } catch (const Error& e) {
      return e.joined();
    }
    return std::string("no error");
  };
  EXPECT_EQ(check("[[debugger]]\n[[promoter]]\n[promoter.resources.r0]\n"
                  "start = ['ocf:t:service name=\"x y\"']\n"),
            "no error");
  EXPECT_EQ(check("[[debugger]]\n[[debugger]]\n"),
            "duplicate config: 'Debugger(DebuggerConfig { id: None })' was used multiple times");
  EXPECT_EQ(check("[[promoter]]\n[promoter.resources.r0]\nstart = ['ocf:t:service a=\"b']\n"),
            "The start list of the promoter resource 'r0' holds an entry that the agent runner "
            "refuses: Malformed OCF string: ocf:t:service a=\"b (missing closing quote)");
  // The resource's name is in its guard's and Velk agent's entries.
  EXPECT_EQ(check("[[promoter]]\n[promoter.resources.'r\"0']\n"),
            "The start list of the promoter resource 'r\"0' holds an entry that the agent runner "
            "refuses: Malformed OCF string: ocf:ostrel:guard token=r\"0 (missing closing quote)");
  zundar::testing::TempDir d;
  const std::string log = d.file("missing") + "/z.log";
  EXPECT_EQ(check("[[log]]\nfile = '" + log + "'\n"),
            "The log file '" + log + "' of [[log]] table 1 cannot be opened: The folder '" +
                d.file("missing") + "' does not exist");
}

// An entry whose words lose backslashes to the splitting reaches its agent
// as other text than the one written: the shared check warns, naming the
// resource, the entry and what the agent gets; it refuses nothing.
TEST(OcfCheck, EntriesThatLoseBackslashesAreWarnedAbout) {
  using zundar::config::parse_config;
  zundar::testing::Fakes fakes;
  fakes.scenario("velkadm",
                 "out VELKADM_VERSION_CODE=0x091d00\nout VELK_KERNEL_VERSION_CODE=0x090107\n");
  const std::string text =
      "[[promoter]]\n[promoter.resources.web]\nstart = [\n"
      "  'ocf:ostrel:mssql-server-attach-database directory=D:\\SQLData\\web',\n"
      "  \"ocf:ostrel:windows-share directory='D:\\\\Shares\\\\web' sharename=web\",\n"
      "  'ocf:ostrel:windows-service service_name=\"My Service\"',\n"
      "  'ocf:ostrel:windows-share directory=\"E:\\x\\\\\" sharename=a\\ b',\n"
      "]\n[promoter.resources.'d\\b']\n";
  const auto cfg = parse_config(text);
  // Resources in name order; the name is in the guard's and the Velk agent's
  // entries too.
  const std::vector<std::string> want = {
      "The start list of the promoter resource 'd\\b' holds the entry "
      "'ocf:ostrel:guard token=d\\b', whose backslashes outside single quotes are taken away "
      "when it is split into words: the agent gets token=db (a Windows path goes in single "
      "quotes: directory='D:\\SQLData\\web')",
      "The start list of the promoter resource 'd\\b' holds the entry "
      "'ocf:ostrel:velk velk_resource=d\\b', whose backslashes outside single quotes are taken "
      "away when it is split into words: the agent gets velk_resource=db (a Windows path goes in "
      "single quotes: directory='D:\\SQLData\\web')",
      "The start list of the promoter resource 'web' holds the entry "
      "'ocf:ostrel:mssql-server-attach-database directory=D:\\SQLData\\web', whose backslashes "
      "outside single quotes are taken away when it is split into words: the agent gets "
      "directory=D:SQLDataweb (a Windows path goes in single quotes: "
      "directory='D:\\SQLData\\web')",
      "The start list of the promoter resource 'web' holds the entry "
      "'ocf:ostrel:windows-share directory=\"E:\\x\\\\\" sharename=a\\ b', whose backslashes "
      "outside single quotes are taken away when it is split into words: the agent gets "
      "directory=E:\\x\\, sharename=a b (a Windows path goes in single quotes: "
      "directory='D:\\SQLData\\web')",
  };
  EXPECT_EQ(zundar::ocf::entry_warnings(cfg), want);
  EXPECT_EQ(zundar::ocf::check_config(cfg, zundar::config::Judge::Daemon), want);
}

TEST(OcfRun, StatusIsTheLowestEightBits) {
  FakeAgents agents;
  agents.add("t", "service", "service",
             "[s0]\nexit 0\n[s8]\nexit 8\n[s256]\nexit 256\n[s300]\nexit 300\n"
             "[sneg]\nerrn oops\nexit -1\n[sig]\nsignal\n");
  OcfAction a("ocf:t:service x=1", agents.options());
  struct Case {
    const char* action;
    uint8_t status;
  };
  const Case cases[] = {{"s0", 0}, {"s8", 8}, {"s256", 0}, {"s300", 44}, {"sneg", 255}};
  for (const auto& c : cases) EXPECT_EQ(a.run_return_ocf_status(c.action), c.status) << c.action;

  // Output makes a warning whatever the status; the exit code shows signed
  // where the system keeps it so (POSIX cuts it to 8 bits itself).
  zundar::log::Capture logs;
  a.run_return_ocf_status("sneg");
#ifdef _WIN32
  EXPECT_TRUE(
      logs.contains("command ocf/t/service sneg stdout is  stderr is oops exit code is -1"));
#else
  EXPECT_TRUE(
      logs.contains("command ocf/t/service sneg stdout is  stderr is oops exit code is 255"));
  // Ended by a signal: no exit status.
  EXPECT_EQ(a.run_return_ocf_status("sig"), 69);
  EXPECT_EQ(error_of([&] { a.run("sig"); }),
            "OCF resource program ocf/t/service  action sig returned status 69");
#endif
}

TEST(OcfRun, SuccessRulesByAgentKind) {
  FakeAgents agents;
  agents.add("ostrel", "velk", "velk");
  agents.add("ostrel", "guard", "guard");
  agents.add("t", "service", "service");
  OcfAction velk("ocf:ostrel:velk velk_resource=r0", agents.options());
  OcfAction guard("ocf:ostrel:guard token=r0", agents.options());
  OcfAction svc("ocf:t:service x=1", agents.options());
  struct Case {
    OcfAction* agent;
    std::string scenario;
    std::function<void(OcfAction&)> op;
    std::string error;  // "no error" for success
    Lines runs;
  };
  const auto start = [](OcfAction& a) { a.start(); };
  const auto stop = [](OcfAction& a) { a.stop(); };
  const auto monitor = [](OcfAction& a) { a.monitor(); };
  const Case cases[] = {
      {&svc, "[start]\nexit 8\n", start, "no error", {"service \"start\""}},
      {&guard,
       "[start]\nexit 7\n",
       start,
       "OCF resource program ocf/ostrel/guard  action start returned status 7",
       {"guard \"start\""}},
      {&velk, "", start, "no error", {"velk \"start\"", "velk \"promote\""}},
      // A failed start means promote is never tried.
      {&velk,
       "[start]\nexit 1\n",
       start,
       "OCF resource program ocf/ostrel/velk  action start returned status 1",
       {"velk \"start\""}},
      {&velk,
       "[promote]\nexit 9\n",
       start,
       "OCF resource program ocf/ostrel/velk  action promote returned status 9",
       {"velk \"start\"", "velk \"promote\""}},
      {&velk, "", stop, "no error", {"velk \"demote\""}},
      {&svc,
       "[stop]\nexit 5\n",
       stop,
       "OCF resource program ocf/t/service  action stop returned status 5",
       {"service \"stop\""}},
      {&velk,
       "[monitor]\nexit 0\n",
       monitor,
       "OCF resource program ocf/ostrel/velk  action monitor returned status 0",
       {"velk \"monitor\""}},
      {&velk, "[monitor]\nexit 8\n", monitor, "no error", {"velk \"monitor\""}},
      {&svc, "[monitor]\nexit 0\n", monitor, "no error", {"service \"monitor\""}},
      {&svc, "[monitor]\nexit 8\n", monitor, "no error", {"service \"monitor\""}},
      {&guard,
       "[monitor]\nexit 7\n",
       monitor,
       "OCF resource program ocf/ostrel/guard  action monitor returned status 7",
       {"guard \"monitor\""}},
      {&velk, "", [](OcfAction& a) { a.prepare(); }, "no error", {"velk \"start\""}},
      {&velk, "", [](OcfAction& a) { a.shutdown(); }, "no error", {"velk \"stop\""}},
      {&svc, "", [](OcfAction& a) { a.prepare(); }, "no error", {}},
      {&svc, "", [](OcfAction& a) { a.shutdown(); }, "no error", {}},
      {&guard, "", [](OcfAction& a) { a.mask(); }, "no error", {"guard \"mask\""}},
      {&guard,
       "[unmask]\nexit 1\n",
       [](OcfAction& a) { a.unmask(); },
       "OCF resource program ocf/ostrel/guard  action unmask returned status 1",
       {"guard \"unmask\""}},
      {&svc, "", [](OcfAction& a) { a.mask(); }, "no error", {}},
      {&svc, "", [](OcfAction& a) { a.migrate_to("n"); }, "no error", {}},
      {&svc, "", [](OcfAction& a) { a.node_lost("n"); }, "no error", {}},
      {&svc, "", [](OcfAction& a) { EXPECT_FALSE(a.is_masked()); }, "no error", {}},
      {&guard,
       "[monitor]\nexit 7\n",
       [](OcfAction& a) { EXPECT_TRUE(a.is_masked()); },
       "no error",
       {"guard \"monitor\""}},
      {&guard,
       "[monitor]\nexit 0\n",
       [](OcfAction& a) { EXPECT_FALSE(a.is_masked()); },
       "no error",
       {"guard \"monitor\""}},
  };
  for (const auto& c : cases) {
    const std::string agent = c.agent->prog().substr(c.agent->prog().rfind('/') + 1);
    agents.answer(agent, agent, c.scenario);
    agents.clear_calls();
    SCOPED_TRACE(agent + " " + c.scenario);
    EXPECT_EQ(error_of([&] { c.op(*c.agent); }), c.error);
    EXPECT_EQ(agents.runs(), c.runs);
  }
}

TEST(OcfRun, OutputIsReadWhileTheAgentRunsAndItsHeadLogged) {
  FakeAgents agents;
  // More than any pipe holds, on both pipes at once, with bytes that are
  // not UTF-8. Only the head of each stream is logged, with the count of
  // bytes dropped; the agent is read to its end and never cut off.
  std::string big_out(300000, 'o'), big_err(300000, 'e');
  big_out += "\xff";
  big_err += "\xc3";
  zundar::testing::write_file(agents.fakes().dir().path() / "out.bin", big_out);
  zundar::testing::write_file(agents.fakes().dir().path() / "err.bin", big_err);
  agents.add("t", "service", "service",
             "[start]\ncat out.bin\nerrcat err.bin\ncat out.bin\nexit 0\n"
             "[monitor]\noutn \xfe\nerrfill 65537\nexit 7\n"
             "[describe]\noutn state \xfe ok\n");
  OcfAction a("ocf:t:service x=1", agents.options());
  zundar::log::Capture logs;
  EXPECT_EQ(a.run_return_ocf_status("start"), 0);
  EXPECT_TRUE(logs.contains("command ocf/t/service start stdout is " + std::string(65536, 'o') +
                            " ... (534466 bytes dropped) stderr is " + std::string(65536, 'e') +
                            " ... (234465 bytes dropped) exit code is 0"));
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(a.run_return_ocf_status("monitor"), 7);
  EXPECT_TRUE(logs.contains("command ocf/t/service monitor stdout is " + fffd + " stderr is " +
                            std::string(65536, 'x') + " ... (1 bytes dropped) exit code is 7"));
  EXPECT_EQ(a.run_and_return_stdout("describe"), "state " + fffd + " ok");
  // An output run is read to its end too, and keeps only a bounded head.
  agents.answer("service", "service", "[describe]\nfill 3000000\nerrfill 3000000\n");
  EXPECT_EQ(a.run_and_return_stdout("describe"), std::string(zundar::ocf::kOutputRunLimit, 'x'));
}

// Nothing an agent starts outlives its run: not at the limit, not at the
// abort, and not when the agent ends by itself leaving a process behind
// (which holds the output pipes, so the run would otherwise wait for it).
TEST(OcfRun, AgentsProcessTreeEndsWithTheRun) {
  FakeAgents agents;
  agents.add("t", "lingerer", "", "pidfile lingerer.pid\nsleep 30000\n");
  agents.add("t", "tree", "service",
             "[start]\nspawn lingerer\nawait lingerer.pid\nsleep 30000\n"
             "[monitor]\nspawn lingerer\nawait lingerer.pid\nsleep 30000\n"
             "[stop]\nspawn lingerer\nawait lingerer.pid\nout stopped\nexit 0\n");
  const auto pidfile = agents.fakes().dir().path() / "lingerer.pid";
  auto limited = agents.options();
  limited.status_limit = 3s;
  limited.abort_probe = nullptr;  // the daemon's own wait
  auto aborted = agents.options();
  aborted.abort_probe = [&] { return std::filesystem::exists(pidfile); };
  auto plain = agents.options();
  plain.status_limit = 20s;
  struct Case {
    const char* what;
    zundar::ocf::OcfRunOptions options;
    std::string action, result;
  };
  const Case cases[] = {
      {"limit", limited, "start", "Command timed out after 3000 milliseconds"},
      {"abort", aborted, "monitor", "Command aborted (shutting down)"},
      {"own end", plain, "stop", "status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pidfile);
    OcfAction a("ocf:t:tree x=1", c.options);
    EXPECT_EQ(error_of([&] {
                throw Error("status " + std::to_string(a.run_return_ocf_status(c.action)));
              }),
              c.result);
    const auto pid = zundar::testing::read_pidfile(pidfile, 10s);
    ASSERT_TRUE(pid);
    const bool ended = zundar::testing::process_ended(*pid, 10s);
    EXPECT_TRUE(ended);
    // Only if the test failed: a number that has ended may be someone else's.
    if (!ended) zundar::testing::kill_process(*pid);
  }
}

// An output run ends when its agent does, though a process the agent left
// behind holds the output pipes: that process ends with the run instead of
// keeping it (and whoever builds the entry) waiting for as long as it lives.
TEST(OcfRun, OutputRunEndsWithItsAgent) {
  FakeAgents agents;
  agents.add("t", "lingerer", "", "pidfile lingerer.pid\nsleep 30000\n");
  agents.add("t", "tree", "service",
             "[describe]\nspawn lingerer\nawait lingerer.pid\noutn described\nexit 0\n");
  const auto pidfile = agents.fakes().dir().path() / "lingerer.pid";
  OcfAction a("ocf:t:tree x=1", agents.options());
  auto text = std::async(std::launch::async, [&] { return a.run_and_return_stdout("describe"); });
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get(), "described");
  const auto pid = zundar::testing::read_pidfile(pidfile, 10s);
  ASSERT_TRUE(pid);
  const bool ended = zundar::testing::process_ended(*pid, 10s);
  EXPECT_TRUE(ended);
  if (!ended) zundar::testing::kill_process(*pid);  // only if the test failed
}

TEST(OcfRun, TimeLimitAndAbortKillTheAgent) {
  EXPECT_EQ(zundar::ocf::OcfRunOptions{}.status_limit, 600s);
  EXPECT_EQ(
      zundar::wait_timeout_interruptible::limit_millis(zundar::ocf::OcfRunOptions{}.status_limit),
      600000u);

  FakeAgents agents;
  agents.add("t", "service", "service",
             "[start]\nsleep 700\nlog survived\n[describe]\nsleep 300\nlog described\noutn d\n"
             "[quick]\nsleep 50\n");
  auto options = agents.options();
  options.status_limit = 100ms;
  OcfAction limited("ocf:t:service x=1", options);
  EXPECT_EQ(error_of([&] { limited.start(); }), "Command timed out after 100 milliseconds");
  // The process-wide abort path, which the daemon uses, with the same limit.
  options.abort_probe = nullptr;
  OcfAction daemon_like("ocf:t:service x=1", options);
  EXPECT_EQ(error_of([&] { daemon_like.start(); }), "Command timed out after 100 milliseconds");

  // The longest limits mean none; they do not wrap round to an instant one.
  for (const auto limit :
       {std::chrono::milliseconds::max(), std::chrono::milliseconds(1LL << 40)}) {
    options.status_limit = limit;
    OcfAction unlimited("ocf:t:service x=1", options);
    EXPECT_EQ(unlimited.run_return_ocf_status("quick"), 0) << limit.count();
    options.abort_probe = agents.options().abort_probe;
    OcfAction probed("ocf:t:service x=1", options);
    EXPECT_EQ(probed.run_return_ocf_status("quick"), 0) << limit.count();
    options.abort_probe = nullptr;
  }

  OcfAction aborted("ocf:t:service x=1", agents.options());
  zundar::log::Capture logs;
  const size_t runs_before = agents.runs().size();
  agents.abort();
  // Once the daemon stops no agent is started at all, output runs included,
  // and no run is announced.
  EXPECT_EQ(error_of([&] { aborted.start(); }), "Command aborted (shutting down)");
  EXPECT_EQ(error_of([&] { aborted.monitor(); }), "Command aborted (shutting down)");
  EXPECT_EQ(error_of([&] { aborted.run_and_return_stdout("describe"); }),
            "Command aborted (shutting down)");
  EXPECT_THROW(aborted.start(), zundar::ocf::RunAborted);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(agents.runs().size(), runs_before);
  EXPECT_FALSE(has(agents.calls(), "  log survived"));
  for (const auto& r : logs.records())
    EXPECT_FALSE(r.message.starts_with("About to run")) << r.message;
}

// An output run that never ends would hold whoever builds the entry (the
// promoter's set-up, and with it the daemon's stop): it has a limit, logged
// when hit, and the abort ends it like a status run, the agent's whole group
// with it.
TEST(OcfRun, OutputRunsKeepToTheirLimitAndTheAbort) {
  EXPECT_EQ(zundar::ocf::OcfRunOptions{}.output_limit, 60s);
  FakeAgents agents;
  agents.add("t", "lingerer", "", "pidfile lingerer.pid\nsleep 30000\n");
  agents.add("t", "hang", "",
             "[meta-data]\nspawn lingerer\nawait lingerer.pid\nsleep 600000\n"
             "[describe]\nspawn lingerer\nawait lingerer.pid\nsleep 600000\n");
  const auto pidfile = agents.fakes().dir().path() / "lingerer.pid";
  auto limited = agents.options();
  limited.output_limit = 10s;
  auto aborted = agents.options();
  aborted.abort_probe = [&] { return std::filesystem::exists(pidfile); };
  auto daemon_like = agents.options();
  daemon_like.output_limit = 10s;
  daemon_like.abort_probe = nullptr;  // the daemon's own wait
  struct Case {
    const char* what;
    zundar::ocf::OcfRunOptions options;
    std::string result;
  };
  const Case cases[] = {
      {"limit", limited, "Command timed out after 10000 milliseconds"},
      {"daemon's limit", daemon_like, "Command timed out after 10000 milliseconds"},
      {"abort", aborted, "Command aborted (shutting down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pidfile);
    zundar::log::Capture logs;
    // The entry is built without meta-data: the hanging run did not hold it.
    const auto t0 = std::chrono::steady_clock::now();
    OcfAction a("ocf:t:hang x=1", c.options);
    EXPECT_FALSE(a.resource_agent().has_value());
    EXPECT_EQ(logs.contains("ocf/t/hang meta-data: " + c.result),
              c.result.starts_with("Command timed"));
    std::filesystem::remove(pidfile);
    EXPECT_EQ(error_of([&] { a.run_and_return_stdout("describe"); }), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
    const auto pid = zundar::testing::read_pidfile(pidfile, 10s);
    ASSERT_TRUE(pid);
    const bool ended = zundar::testing::process_ended(*pid, 10s);
    EXPECT_TRUE(ended);
    if (!ended) zundar::testing::kill_process(*pid);  // only if the test failed
  }
}

#ifndef _WIN32
// Children of this process that have ended but were never reaped, by name.
size_t zombies_named(const std::string& comm) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // "pid (comm) state ppid ..."
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == comm && state == 'Z' && ppid == getpid()) ++n;
  }
  return n;
}

TEST(OcfRun, KilledAgentsAreReaped) {
  FakeAgents agents;
  agents.add("t", "reapcheck", "service", "[start]\nsleep 30000\n");
  auto options = agents.options();
  options.status_limit = 50ms;
  OcfAction limited("ocf:t:reapcheck x=1", options);
  EXPECT_EQ(error_of([&] { limited.start(); }), "Command timed out after 50 milliseconds");
  options.abort_probe = nullptr;
  OcfAction daemon_like("ocf:t:reapcheck x=1", options);
  EXPECT_EQ(error_of([&] { daemon_like.start(); }), "Command timed out after 50 milliseconds");
  OcfAction aborted("ocf:t:reapcheck x=1", agents.options());
  agents.abort();
  EXPECT_EQ(error_of([&] { aborted.start(); }), "Command aborted (shutting down)");
  EXPECT_EQ(zombies_named("reapcheck"), 0u);
}

// An agent that ends at once but leaves a process holding its output pipes,
// one that left the agent's group (a session of its own, as `timeout` or
// `set -m` do): the run reports the agent's own status with what it wrote,
// after a short grace, instead of waiting for that process up to the limit.
TEST(OcfRun, PipesHeldAfterTheAgentEndedDoNotHoldTheRun) {
  FakeAgents agents;
  const auto path = agents.base().path() / "ocf" / "t" / "holder";
  std::filesystem::create_directories(path.parent_path());
  const auto pids = agents.base().path() / "pids";
  // The agent ends only once the holder has left its group (and written its
  // id): until then the holder would end with the agent.
  const std::string p = pids.string();
  zundar::testing::write_file(path,
                              "#!/bin/sh\n[ \"$1\" = meta-data ] && exit 0\nbefore=$(cat " + p +
                                  " 2>/dev/null | wc -l)\nsetsid sh -c 'echo $$ >> " + p +
                                  "; exec sleep 20' &\nwhile [ \"$(cat " + p +
                                  " 2>/dev/null | wc -l)\" -le \"$before\" ]; do sleep 0.05; done\n"
                                  "echo started\n[ \"$1\" = monitor ] && exit 7\nexit 0\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  auto options = agents.options();
  options.status_limit = 60s;
  OcfAction a("ocf:t:holder x=1", options);
  zundar::log::Capture logs;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { a.start(); }), "no error");
  EXPECT_EQ(a.run_return_ocf_status("monitor"), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_TRUE(
      logs.contains("command ocf/t/holder start stdout is started\n stderr is  exit code is 0"));
  EXPECT_TRUE(
      logs.contains("command ocf/t/holder monitor stdout is started\n stderr is  exit code is 7"));
  std::ifstream f(pids);
  for (long pid = 0; f >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
}
#endif

TEST(OcfRun, TwoAgentsAtOnceDoNotHoldEachOthersPipes) {
  FakeAgents agents;
  agents.add("t", "slow", "service", "[start]\nsleep 30000\n");
  agents.add("t", "quick", "service", "[start]\nout quick\n");
  auto slow_options = agents.options();
  std::atomic<bool> stop_slow{false};
  slow_options.abort_probe = [&] { return stop_slow.load(); };
  OcfAction slow("ocf:t:slow x=1", slow_options);
  OcfAction quick("ocf:t:quick x=1", agents.options());
  std::atomic<bool> slow_done{false};
  std::string slow_error;
  std::thread t([&] {
    slow_error = error_of([&] { slow.start(); });
    slow_done = true;
  });
  // Let the slow agent start first, so its pipes exist while the quick ones
  // are made.
  while (!has(agents.runs(), "slow \"start\"")) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 3; ++i) quick.start();
  // Had the slow child inherited a quick run's pipe, that run would have
  // waited for the slow agent's 30 seconds.
  EXPECT_FALSE(slow_done.load());
  stop_slow = true;
  t.join();
  EXPECT_EQ(slow_error, "Command aborted (shutting down)");
}

TEST(OcfStatus, SymbolTable) {
  struct Case {
    uint8_t status;
    bool master_slave, dummy;
    std::string plain, colored;
  };
  const Case cases[] = {
      {0, true, false, kOrdinal, kOrdinal},
      {0, true, true, kOrdinal, kOrdinal},
      {0, false, true, " ", " "},
      {0, false, false, kBullet, kGreen + kBullet + kReset},
      {7, true, false, kCross, kRed + kCross + kReset},
      {7, false, true, kOrdinal, kOrdinal},
      {7, false, false, kOrdinal, kOrdinal},
      {8, true, false, kBullet, kGreen + kBullet + kReset},
      {8, false, true, kBullet, kGreen + kBullet + kReset},
      {8, false, false, kBullet, kGreen + kBullet + kReset},
      {42, true, false, kCross, kRed + kCross + kReset},
      {42, false, true, kCross, kRed + kCross + kReset},
      {1, false, false, kCross, kRed + kCross + kReset},
      {69, false, false, kCross, kRed + kCross + kReset},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.status) + (c.master_slave ? " ms" : "") + (c.dummy ? " dummy" : "");
    EXPECT_EQ(zundar::ocf::status_dot(c.status, c.master_slave, c.dummy, false), c.plain) << what;
    EXPECT_EQ(zundar::ocf::status_dot(c.status, c.master_slave, c.dummy, true), c.colored) << what;
  }
  EXPECT_EQ(zundar::ocf::status_name(0), "OcfSuccess");
  EXPECT_EQ(zundar::ocf::status_name(9), "OcfFailedMaster");
  EXPECT_EQ(zundar::ocf::status_name(69), "");
}

TEST(OcfStatus, DescribeAndStateOfOneAgent) {
  FakeAgents agents;
  agents.add("ostrel", "velk", "velk",
             "[monitor]\nexit 0\n[describe]\noutn r0 Secondary\nexit 3\n");
  agents.add("t", "silent", "", "[monitor]\nexit 0\n[describe]\noutn idle\n");
  agents.add("t", "service", "service", "[monitor]\nexit 7\n[describe]\nout stopped\n");
  ScopedEnv no_color("NO_COLOR", "1");
  OcfAction velk("ocf:ostrel:velk velk_resource=r0", agents.options());
  OcfAction silent("ocf:t:silent x=1", agents.options());
  OcfAction svc("ocf:t:service x=1", agents.options());
  agents.clear_calls();
  EXPECT_EQ(velk.describe(), kOrdinal + " r0 Secondary");
  EXPECT_EQ(silent.describe(),
            " "
            " idle");  // no meta-data: a dummy monitor
  EXPECT_EQ(svc.ocf_state(), (std::vector<OcfState>{{7, "stopped\n", kOrdinal}}));
  EXPECT_EQ(agents.runs(),
            (Lines{"velk \"monitor\"", "velk \"describe\"", "silent \"monitor\"",
                   "silent \"describe\"", "service \"monitor\"", "service \"describe\""}));
  {
    ScopedEnv colour_on("NO_COLOR", std::nullopt);
    ScopedEnv forced("CLICOLOR_FORCE", "1");
    agents.answer("velk", "velk", "[monitor]\nexit 8\n[describe]\noutn r0 Primary\n");
    EXPECT_EQ(velk.ocf_state(),
              (std::vector<OcfState>{{8, "r0 Primary", kGreen + kBullet + kReset}}));
  }
  // A failing monitor run fails describe before the describe run.
  agents.answer("velk", "velk", "[monitor]\nsleep 2000\n");
  auto options = agents.options();
  options.status_limit = 50ms;
  OcfAction slow_velk("ocf:ostrel:velk velk_resource=r0", options);
  agents.clear_calls();
  EXPECT_EQ(error_of([&] { slow_velk.describe(); }), "Command timed out after 50 milliseconds");
  EXPECT_FALSE(has(agents.runs(), "velk \"describe\""));

  // print_status writes the description and a line end.
  zundar::testing::TempDir dir;
  std::FILE* f = std::fopen(dir.file("status.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto print_options = agents.options();
  print_options.status_out = f;
  OcfAction printed("ocf:t:service x=1", print_options);
  printed.print_status();
  std::fclose(f);
  EXPECT_EQ(zundar::testing::read_file(dir.file("status.txt")), kOrdinal + " stopped\n\n");
}

// Last: the colour flag cannot be set again once cleared.
TEST(OcfZColours, DisabledColoursAreNeverForced) {
  FakeAgents agents;
  agents.add("t", "service", "service");
  ScopedEnv log_env("FAKE_LOG_ENV", "CLICOLOR_FORCE");
  auto options = agents.options();
  options.stdout_is_terminal = [] { return true; };
  OcfAction a("ocf:t:service x=1", options);
  EXPECT_TRUE(zundar::ocf::colors_enabled());
  zundar::ocf::disable_colors();
  EXPECT_FALSE(zundar::ocf::colors_enabled());
  agents.clear_calls();
  a.run("start");
  EXPECT_EQ(agents.calls(), (Lines{"service \"start\"", "  env CLICOLOR_FORCE unset"}));
}
