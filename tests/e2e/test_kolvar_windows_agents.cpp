// The built agent program as the Windows share, service and database attach
// agents, against fakes of net, sc and sqlcmd copied beside it: Windows
// looks in the program's own directory before its system folder, where Wine
// keeps a net and an sc of its own.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <regex>

#include "agent_program.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::testing::Fakes;
using zundar::testing::read_file;
using zundar::testing::ScopedEnv;
using zundar::testing::write_file;

namespace {

using zundar::testing::Env;
using zundar::testing::kExe;
using zundar::testing::Result;
using zundar::testing::without_time;

#ifdef _WIN32
constexpr const char* kDirSep = "\\";
#else
constexpr const char* kDirSep = "/";
#endif

std::string indented(const std::string& msg) {
  std::string out;
  for (char c : msg) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string error_record(const std::string& status, const std::string& msg) {
  return "[T ERROR kolvar] OCF Result is " + status + " msg is " + indented(msg) +
         "\n    Returning " + status + "\n";
}

// An argument as the fake's call log writes it.
std::string logged(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A path from UTF-8 text (a narrow path on Windows is in the ANSI code page).
fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Backslashes doubled, as diagnostics write them.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// On Linux the fakes are found through PATH.
class WindowsAgents : public zundar::testing::AgentProgramTest {
 protected:
  WindowsAgents() : AgentProgramTest(Tools::BesideAgents, /*enter_dir=*/true) {
    for (const char* tool : {"net.exe", "net", "sc", "sqlcmd.exe"}) install_tool(tool);
  }

  // The fake under the name the agent starts (on Windows "net" and
  // "net.exe" are one file).
  fs::path tool_path(const std::string& name) const {
    std::string file = name;
    if (std::string(kExe) == ".exe" && name.find('.') == std::string::npos) file += kExe;
    return bin_ / file;
  }
  void install_tool(const std::string& name) {
    AgentProgramTest::install_tool(tool_path(name).filename().string());
  }
  void remove_tool(const std::string& name) { fs::remove(tool_path(name)); }

  Result run(const std::string& agent, const std::string& action, Env env) {
    return run_agent(agent, {action}, std::move(env));
  }

  Result share(const std::string& action, Env extra = {}, const std::string& name = "s1") {
    extra.emplace_back("OCF_RESKEY_directory", "D:\\data");
    extra.emplace_back("OCF_RESKEY_sharename", name);
    return run("windows-share", action, std::move(extra));
  }
  Result service(const std::string& action, Env extra = {}, const std::string& name = "svc") {
    extra.emplace_back("OCF_RESKEY_service_name", name);
    return run("windows-service", action, std::move(extra));
  }
  Result attach(const std::string& action, const std::string& directory, Env extra = {}) {
    extra.emplace_back("OCF_RESKEY_directory", directory);
    return run("mssql-server-attach-database", action, std::move(extra));
  }

  void clear_calls() const { fs::remove(fakes_.dir().path() / "calls.log"); }

  ScopedEnv no_grant_{"OCF_RESKEY_grant", std::nullopt};
  ScopedEnv no_pattern_{"OCF_RESKEY_pattern", std::nullopt};
};

// ---- Windows share ----

TEST_F(WindowsAgents, ShareStartAndStopChangeOnlyWhatIsNeeded) {
  const std::string exists = "net \"share\" \"s1\"";
  // Present: start only asks; absent: stop only asks.
  fakes_.scenario("net", "[share s1]\nexit 0\n");
  EXPECT_EQ(share("start").code, 0);
  EXPECT_EQ(share("monitor").code, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{exists, exists}));
  clear_calls();
  fakes_.scenario("net", "[share s1]\nexit 2\n");
  EXPECT_EQ(share("stop").code, 0);
  EXPECT_EQ(share("status").code, 7);
  EXPECT_EQ(calls(), (std::vector<std::string>{exists, exists}));

  // Absent: start creates, with one argument, or two with a grant.
  clear_calls();
  EXPECT_EQ(share("start").code, 0);
  EXPECT_EQ(share("start", {{"OCF_RESKEY_grant", "Everyone,FULL"}}).code, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{exists, "net \"share\" \"s1=D:\\\\data\"", exists,
                                               "net \"share\" \"s1=D:\\\\data\" "
                                               "\"/GRANT:Everyone,FULL\""}));

  // Present: stop deletes.
  clear_calls();
  fakes_.scenario("net", "[share s1]\nexit 0\n[share s1 /DELETE /Y]\nexit 0\n");
  EXPECT_EQ(share("stop").code, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{exists, "net \"share\" \"s1\" \"/DELETE\" \"/Y\""}));

  // A name with blanks is one argument in all three command lines.
  clear_calls();
  fakes_.scenario("net", "[share my share #1]\nexit 2\n[share my share #3]\nexit 0\n");
  EXPECT_EQ(share("start", {}, "my share").code, 0);
  EXPECT_EQ(share("stop", {}, "my share").code, 0);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "net \"share\" \"my share\"", "net \"share\" \"my share=D:\\\\data\"",
                "net \"share\" \"my share\"", "net \"share\" \"my share\" \"/DELETE\" \"/Y\""}));
}

TEST_F(WindowsAgents, ShareRejectedChangesFail) {
  const std::string rejected_create =
      "when running net.exe share [\n    \"s1=D:\\\\data\",\n]: exit code of net.exe is "
      "ExitStatus(ExitStatus(2)) stdout is  stderr is System error 2118 has occurred.\n";
  // The share stays absent: start fails with net.exe's answer, and the next
  // monitor says not running.
  fakes_.scenario("net",
                  "[share s1]\nexit 2\n[share s1=*]\nerr System error 2118 has occurred.\n"
                  "exit 2\n");
  Result start = share("start");
  EXPECT_EQ(start.code, 2);
  EXPECT_EQ(without_time(start.err), error_record("OcfErrArgs", rejected_create));
  EXPECT_EQ(share("monitor").code, 7);
  // At info level the rejection is logged as well.
  Result info = share("start", {{"OCF_RESKEY_loglevel", "info"}});
  EXPECT_EQ(info.code, 2);
  EXPECT_NE(without_time(info.err).find("[T INFO  kolvar::windows_share] " +
                                        indented(rejected_create) + "\n[T ERROR kolvar]"),
            std::string::npos)
      << info.err;

  // Created by someone else in between ("already exists"): a success.
  clear_calls();
  fakes_.scenario("net", "[share s1 #1]\nexit 2\n[share s1=*]\nexit 2\n[share s1]\nexit 0\n");
  EXPECT_EQ(share("start").code, 0);
  EXPECT_EQ(calls().size(), 3u);

  // The delete rejected while the share stays: stop fails.
  clear_calls();
  fakes_.scenario("net", "[share s1 /DELETE /Y]\nout Access is denied.\nexit 2\n[share s1]\n");
  Result stop = share("stop");
  EXPECT_EQ(stop.code, 2);
  EXPECT_EQ(
      without_time(stop.err),
      error_record("OcfErrArgs",
                   "when running net.exe share [\n    \"s1\",\n    \"/DELETE\",\n    \"/Y\",\n"
                   "]: exit code of net.exe is ExitStatus(ExitStatus(2)) stdout is Access "
                   "is denied.\n stderr is "));
  // Gone in between ("does not exist"): a success.
  clear_calls();
  fakes_.scenario("net",
                  "[share s1 /DELETE /Y]\nexit 2\n[share s1 #1]\nexit 0\n[share s1]\n"
                  "exit 2\n");
  EXPECT_EQ(share("stop").code, 0);
  EXPECT_EQ(calls().size(), 3u);
}

// A share name Windows does not allow is refused by every action before any
// tool runs: "x=C:\" would make the existence check net.exe's create form.
TEST_F(WindowsAgents, ShareNamesWindowsRefusesAreBadConfiguration) {
  fakes_.scenario("net", "exit 0\n");
  const std::string actions[] = {"monitor",  "start",     "stop",      "status",
                                 "describe", "meta-data", "node-lost", "restart"};
  const std::string names[] = {"x=C:\\",
                               "a/b",
                               "a\\b",
                               "[x]",
                               "a:b",
                               "a|b",
                               "<a>",
                               "a+b",
                               "a;b",
                               "a,b",
                               "a*",
                               "a?",
                               "a\"b",
                               "a\tb",
                               "a\nb",
                               "a\x01",
                               "a\x7f",
                               "a\xc2\x85"
                               "b"};
  // Every name once, one action each in turn; the first one under every
  // action.
  std::vector<std::pair<std::string, std::string>> runs;
  for (size_t i = 0; i < std::size(names); ++i) {
    runs.emplace_back(names[i], actions[i % std::size(actions)]);
  }
  for (const auto& a : actions) runs.emplace_back(names[0], a);
  for (const auto& [name, action] : runs) {
    SCOPED_TRACE(logged(name) + " " + action);
    const Result r = share(action, {}, name);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("OCF Result is OcfErrArgs msg is sharename "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", which Windows does not allow in a share name"), std::string::npos)
        << r.err;
  }
  Result r = share("monitor", {}, "x=C:\\");
  EXPECT_EQ(without_time(r.err),
            error_record("OcfErrArgs",
                         "sharename \"x=C:\\\\\" holds \"=\", which Windows does not allow in a "
                         "share name"));
  r = share("start", {}, "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(without_time(r.err), error_record("OcfErrArgs", "sharename is empty"));
  EXPECT_TRUE(calls().empty());
  // Names Windows takes: blanks, a trailing "$" (a hidden share), letters
  // beyond ASCII, dots and dashes.
  for (const char* name : {"my share", "data$", "d\xc3\xa4ta", "a.b-c_d"}) {
    clear_calls();
    EXPECT_EQ(share("monitor", {}, name).code, 0) << name;
    EXPECT_EQ(calls().size(), 1u) << name;
  }
}

TEST_F(WindowsAgents, ShareDescribeAndDefaults) {
  EXPECT_EQ(share("describe").out, "Directory D:\\data shared as s1");
  EXPECT_EQ(share("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Directory \x1b[34mD:\\data\x1b[0m shared as \x1b[34ms1\x1b[0m");
  EXPECT_TRUE(calls().empty());
  Result lost = share("node-lost");
  EXPECT_EQ(lost.code, 3);
  EXPECT_EQ(
      without_time(lost.err),
      error_record("OcfErrUnimplemented", "node_lost is not implemented for this resource agent"));
  Result missing = run("windows-share", "meta-data", {{"OCF_RESKEY_sharename", "s"}});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("missing value for field directory"), std::string::npos);
}

// ---- Windows service ----

TEST_F(WindowsAgents, ServiceActionsFollowScState) {
  const std::string sc = "sc \"query\" \"svc\"";
  struct Case {
    std::string state;  // the sc scenario
    std::string action;
    int code;
    std::vector<std::string> calls;
  } cases[] = {
      {"out         STATE              : 4  RUNNING", "monitor", 0, {sc}},
      {"out         STATE              : 1  STOPPED", "monitor", 7, {sc}},
      {"out         STATE              : 7  PAUSED\\r", "status", 7, {sc}},
      {"out         STATE              : 4  RUNNING", "start", 0, {sc}},
      {"out         STATE              : 1  STOPPED", "stop", 0, {sc}},
      {"out         STATE              : 1  STOPPED", "start", 0, {sc, "net \"start\" \"svc\""}},
      {"out         STATE              : 7  PAUSED", "start", 0, {sc, "net \"start\" \"svc\""}},
      // A service that does not exist: sc fails and prints no state.
      {"out [SC] OpenService FAILED 1060:\nexit 1060", "monitor", 7, {sc}},
      {"out [SC] OpenService FAILED 1060:\nexit 1060", "stop", 0, {sc}},
  };
  for (const auto& c : cases) {
    clear_calls();
    fakes_.scenario("sc", c.state + "\n");
    fakes_.scenario("net", "exit 0\n");
    Result r = service(c.action);
    EXPECT_EQ(r.code, c.code) << c.state << " " << c.action << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls(), c.calls) << c.state << " " << c.action;
  }
}

// Stop ends the service in every state but stopped: a pending state is
// waited out (sc asked once a second), a running or paused service is
// stopped with net, and the state then decides. monitor counts only
// running, as before.
TEST_F(WindowsAgents, ServiceStopEndsEveryState) {
  const std::string sc = "sc \"query\" \"svc\"";
  const std::string net = "net \"stop\" \"svc\"";
  auto state = [](const std::string& s) { return "out         STATE              : " + s + "\n"; };
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // of sc, one a call; the last one for every later call
    int code;
    std::vector<std::string> calls;
    std::string msg;  // of the failure
  } cases[] = {
      {"running", {"4  RUNNING", "1  STOPPED"}, 0, {sc, net, sc}, ""},
      {"paused", {"7  PAUSED", "1  STOPPED"}, 0, {sc, net, sc}, ""},
      {"starting, then running",
       {"2  START_PENDING", "2  START_PENDING", "4  RUNNING", "1  STOPPED"},
       0,
       {sc, sc, sc, net, sc},
       ""},
      {"continuing, then running",
       {"5  CONTINUE_PENDING", "4  RUNNING", "1  STOPPED"},
       0,
       {sc, sc, net, sc},
       ""},
      {"pausing, then paused",
       {"6  PAUSE_PENDING", "7  PAUSED", "1  STOPPED"},
       0,
       {sc, sc, net, sc},
       ""},
      {"stopping by itself", {"3  STOP_PENDING", "1  STOPPED"}, 0, {sc, sc}, ""},
      {"stopping slowly after net",
       {"4  RUNNING", "3  STOP_PENDING", "1  STOPPED"},
       0,
       {sc, net, sc, sc},
       ""},
      {"net succeeds, the service runs on",
       {"4  RUNNING"},
       1,
       {sc, net, sc},
       "Service svc did not stop, its state is \"4 RUNNING\""},
      {"paused again",
       {"7  PAUSED"},
       1,
       {sc, net, sc},
       "Service svc did not stop, its state is \"7 PAUSED\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_calls();
    std::string scenario;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      scenario += "[query svc #" + std::to_string(i + 1) +
                  (i + 1 == c.answers.size() ? "+]\n" : "]\n") + state(c.answers[i]);
    }
    fakes_.scenario("sc", scenario);
    fakes_.scenario("net", "exit 0\n");
    const Result r = service("stop");
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(calls(), c.calls);
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(without_time(r.err), error_record("OcfErrGeneric", c.msg));
    }
  }
  // monitor as before: only running counts.
  for (const char* s : {"2  START_PENDING", "3  STOP_PENDING", "5  CONTINUE_PENDING",
                        "6  PAUSE_PENDING", "7  PAUSED"}) {
    fakes_.scenario("sc", state(s));
    EXPECT_EQ(service("monitor").code, 7) << s;
  }
}

// A state that stays pending is waited for as long as the stop's limit of
// 20 s, then named; no stop is asked of a service that takes none.
TEST_F(WindowsAgents, ServiceStopWaitsOutAPendingStateWithinItsLimit) {
  fakes_.scenario("sc", "out         STATE              : 2  START_PENDING\n");
  fakes_.scenario("net", "exit 0\n");
  const Result r = service("stop");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      without_time(r.err),
      error_record("OcfErrGeneric", "Service svc did not stop, its state is \"2 START_PENDING\""));
  const std::vector<std::string> c = calls();
  // One query a second, no net (on a loaded machine fewer queries fit).
  EXPECT_GE(c.size(), 2u);
  EXPECT_LE(c.size(), 22u);
  for (const auto& call : c) EXPECT_EQ(call, "sc \"query\" \"svc\"");
}

// Only sc's "no such service" (exit code 1060) makes a missing state line a
// stopped service; sc failing otherwise (access denied) leaves the state
// unknown, before or after net, and the stop fails instead of claiming it.
TEST_F(WindowsAgents, ServiceStopThatCannotSeeTheStateFails) {
  const std::string sc = "sc \"query\" \"svc\"";
  const std::string net = "net \"stop\" \"svc\"";
  const std::string denied =
      "out [SC] OpenService FAILED 5:\nout \nout Access is denied.\nexit 5\n";
  struct Case {
    std::string scenario;
    std::vector<std::string> calls;
  } cases[] = {
      {denied, {sc}},
      {"[query svc #1]\nout         STATE              : 7  PAUSED\n[query svc #2+]\n" + denied,
       {sc, net, sc}},
      {"[query svc #1]\nout         STATE              : 3  STOP_PENDING\n[query svc #2+]\n" +
           denied,
       {sc, sc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    clear_calls();
    fakes_.scenario("sc", c.scenario);
    fakes_.scenario("net", "exit 0\n");
    const Result r = service("stop");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(without_time(r.err),
              error_record("OcfErrGeneric",
                           "Service svc did not stop, its state is unknown: sc query ended with "
                           "exit code 5 and printed \"[SC] OpenService FAILED 5:\\n\\nAccess is "
                           "denied.\\n\""));
  }
  // No such service: stopped, without net.
  clear_calls();
  fakes_.scenario("sc", "out [SC] OpenService FAILED 1060:\nexit 1060\n");
  EXPECT_EQ(service("stop").code, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{sc});
}

// sc prints the service's name on its first line; a name holding "STATE"
// must not decide the state.
TEST_F(WindowsAgents, ServiceNameHoldingStateIsNoStateLine) {
  fakes_.scenario("sc",
                  "out \nout SERVICE_NAME: 4STATEAGENT\nout         TYPE               : 10  "
                  "WIN32_OWN_PROCESS\nout         STATE              : 1  STOPPED\n");
  fakes_.scenario("net", "exit 0\n");
  EXPECT_EQ(service("monitor", {}, "4STATEAGENT").code, 7);
  EXPECT_EQ(service("start", {}, "4STATEAGENT").code, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"sc \"query\" \"4STATEAGENT\"",
                                               "sc \"query\" \"4STATEAGENT\"",
                                               "net \"start\" \"4STATEAGENT\""}));
}

TEST_F(WindowsAgents, ServiceNetFailureCarriesItsOutput) {
  struct Case {
    std::string state, action;
  } cases[] = {{"1  STOPPED", "start"},
               {"7  PAUSED", "start"},
               {"4  RUNNING", "stop"},
               {"7  PAUSED", "stop"}};
  for (const auto& c : cases) {
    fakes_.scenario("sc", "out         STATE              : " + c.state + "\n");
    fakes_.scenario("net",
                    "out The service name is invalid.\nerr More help: NET HELPMSG 2185.\n"
                    "exit 2\n");
    Result r = service(c.action, {}, "MSSQL$MSSQLSERVER02 x");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(without_time(r.err),
              error_record("OcfErrArgs", c.action +
                                             "ing service MSSQL$MSSQLSERVER02 x failed.\nstdout is "
                                             "The service name is invalid.\n\nstderr is More help: "
                                             "NET HELPMSG 2185.\n"));
    EXPECT_EQ(calls().back(), "net " + logged(c.action) + " \"MSSQL$MSSQLSERVER02 x\"");
  }
}

TEST_F(WindowsAgents, ServiceDescribe) {
  fakes_.scenario("sc", "out         STATE              : 4  RUNNING\n");
  EXPECT_EQ(service("describe").out, "Windows Service svc current state is Running");
  EXPECT_EQ(service("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Windows Service \x1b[34msvc\x1b[0m current state is \x1b[32mRunning\x1b[0m");
  fakes_.scenario("sc", "out         STATE              : 1  STOPPED\n");
  EXPECT_EQ(service("describe").out,
            "Windows Service svc current state is Not running (on this node)");
  EXPECT_EQ(service("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Windows Service \x1b[34msvc\x1b[0m current state is \x1b[35mNot running\x1b[0m (on "
            "this node)");
}

#ifndef _WIN32
// Under Wine the system's own net and sc would be found instead.
TEST_F(WindowsAgents, ServiceToolsMissing) {
  // Only the fakes can be found, and only those left in place.
  ScopedEnv fakes_only("PATH", bin_.string());
  remove_tool("sc");
  for (const char* action : {"monitor", "start", "describe"}) {
    Result r = service(action);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("msg is Couldn't run sc.exe, is should be installed .. is this a Windows "
                         "machine at all? (error message is "),
              std::string::npos)
        << r.err;
  }
  install_tool("sc");
  remove_tool("net");
  fakes_.scenario("sc", "out STATE : 1\n");
  Result r = service("start");
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("msg is Couldn't run net, is should be installed .. is this a Windows "
                       "machine at all? (error message is "),
            std::string::npos)
      << r.err;
  remove_tool("net.exe");
  Result s = share("monitor");
  EXPECT_EQ(s.code, 5);
  EXPECT_NE(s.err.find("msg is Couldn't execute net.exe, is it installed at all? (error message "
                       "is "),
            std::string::npos)
      << s.err;
}
#endif

// ---- database attach ----

class AttachDatabase : public WindowsAgents {
 protected:
  AttachDatabase() {
    db_ = dir_.path() / "db";
    fs::create_directories(db_ / "sub");
    fakes_.scenario("sqlcmd", "exit 0\n");
  }
  std::string db() const { return db_.string(); }
  // The statement for `rel` (with "/" between its components) under db_.
  std::string part(const std::string& rel, const std::string& name) const {
    std::string native = rel;
    std::replace(native.begin(), native.end(), '/', kDirSep[0]);
    const std::string file = db() + kDirSep + native;
    const std::string parent = file.substr(0, file.rfind(kDirSep[0]));
    return "\nIF DB_ID(N'" + quoted(name) + "') IS NULL CREATE DATABASE [" + bracketed(name) +
           "] ON (FILENAME = N'" + quoted(file) + "'), (FILENAME = N'" +
           quoted(parent + kDirSep + name + "_log.ldf") + "') FOR ATTACH;\n";
  }
  static std::string quoted(std::string s) {
    for (size_t k = 0; (k = s.find('\'', k)) != std::string::npos; k += 2) s.insert(k, "'");
    return s;
  }
  static std::string bracketed(std::string s) {
    for (size_t k = 0; (k = s.find(']', k)) != std::string::npos; k += 2) s.insert(k, "]");
    return s;
  }
  // The sqlcmd call holds the parts in some order (the file system's),
  // then "GO".
  void expect_batch(std::vector<std::string> parts) const {
    const std::string call = calls().back();
    std::sort(parts.begin(), parts.end());
    do {
      std::string q;
      for (const auto& p : parts) q += p;
      if (call == "sqlcmd \"-b\" \"-x\" \"-Q\" " + logged(q + "GO\n")) return;
    } while (std::next_permutation(parts.begin(), parts.end()));
    ADD_FAILURE() << "unexpected batch: " << call;
  }
  fs::path db_;
};

TEST_F(AttachDatabase, FindsFilesAtAnyDepthAndQuotesTheirNames) {
  write_file(db_ / "Sales.MDF", "");
  write_file(db_ / "sub" / "Archive.mdf", "");
  write_file(db_ / "sub" / "it's]; GO.mdf", "");
  write_file(db_ / "sub" / "$(x) [y].mdf", "");
  write_file(db_ / "Sales_log.ldf", "");
  write_file(db_ / "notes.txt", "");
  Result r = attach("start", db());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_batch({part("Sales.MDF", "Sales"), part("sub/Archive.mdf", "Archive"),
                part("sub/it's]; GO.mdf", "it's]; GO"), part("sub/$(x) [y].mdf", "$(x) [y]")});
  // With a trailing separator the same files, the same paths.
  clear_calls();
  EXPECT_EQ(attach("start", db() + kDirSep).code, 0);
  expect_batch({part("Sales.MDF", "Sales"), part("sub/Archive.mdf", "Archive"),
                part("sub/it's]; GO.mdf", "it's]; GO"), part("sub/$(x) [y].mdf", "$(x) [y]")});
  // A pattern with a slash names a path below the directory.
  clear_calls();
  EXPECT_EQ(attach("start", db(), {{"OCF_RESKEY_pattern", "SUB/a*.MDF"}}).code, 0);
  expect_batch({part("sub/Archive.mdf", "Archive")});
  // The whole batch is logged at debug level.
  Result debug =
      attach("start", db(), {{"OCF_RESKEY_pattern", "sales.*"}, {"OCF_RESKEY_loglevel", "debug"}});
  EXPECT_NE(
      without_time(debug.err).find("[T DEBUG kolvar::mssql_server_attach_database] queries are " +
                                   indented(part("Sales.MDF", "Sales") + "GO\n")),
      std::string::npos)
      << debug.err;
}

// An argument of the fake's call log, read back.
std::string unlogged(const std::string& s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The length of a Windows command line with these arguments, the closing
// NUL included (every argument quoted the standard way).
size_t windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  size_t n = program.size() + 3;
  for (const auto& a : args) {
    n += 1;
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      n += a.size();
      continue;
    }
    n += 2;
    size_t run = 0;
    for (char c : a) {
      if (c == '\\') {
        ++run;
        continue;
      }
      n += (c == '"' ? run * 2 + 1 : run) + 1;
      run = 0;
    }
    n += run * 2;
  }
  return n;
}

// Hundreds of databases with ordinary long names: one batch would pass the
// 32,767 characters Windows allows a command line (and on Linux the length
// of one argument), so nothing would be attached. The statements go to
// several sqlcmd.exe runs instead, in the order found, each with -b -x.
TEST_F(AttachDatabase, ManyLongNamesAreSpreadOverRuns) {
  for (int i = 0; i < 220; ++i) {
    write_file(
        db_ / ("Warehouse archive " + std::to_string(i) + " " + std::string(100, 'x') + ".mdf"),
        "");
  }
  // The walk takes the entries in the order the file system lists them.
  std::string expected;
  for (const auto& e : fs::directory_iterator(db_)) {
    const std::string file = e.path().filename().string();
    if (file.ends_with(".mdf")) expected += part(file, file.substr(0, file.size() - 4));
  }
  const std::string prefix = "sqlcmd \"-b\" \"-x\" \"-Q\" ";
  auto batches = [&] {
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
      EXPECT_EQ(call.rfind(prefix, 0), 0u) << call.substr(0, 80);
      out.push_back(unlogged(call.substr(prefix.size())));
    }
    return out;
  };

  Result r = attach("start", db());
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
  const std::vector<std::string> runs = batches();
  EXPECT_GE(runs.size(), 4u);
  std::string joined;
  for (const std::string& q : runs) {
    EXPECT_LE(windows_command_line("sqlcmd.exe", {"-b", "-x", "-Q", q}), 32767u);
    ASSERT_TRUE(q.ends_with(";\nGO\n")) << q.substr(0, 200);
    joined += q.substr(0, q.size() - 3);
  }
  EXPECT_EQ(joined, expected);

  // A run that fails does not keep the later ones from attaching theirs;
  // the start fails with the text of the run that failed.
  clear_calls();
  fakes_.scenario("sqlcmd", "exit 0\n[* #1]\nout Msg 5120, Level 16\nexit 1\n");
  Result failed = attach("start", db());
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(batches(), runs);
  EXPECT_NE(failed.err.find("msg is queries " + indented(runs[0]) +
                            " were not running "
                            "successfully\n    Returning OcfErrGeneric"),
            std::string::npos)
      << failed.err.substr(0, 300);
  EXPECT_EQ(failed.err.find(indented(runs[1])), std::string::npos);
}

TEST_F(AttachDatabase, NothingFoundStillRunsTheBatch) {
  for (const std::string& directory : {db(), (db_ / "missing").string()}) {
    clear_calls();
    Result r = attach("start", directory);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(calls(), (std::vector<std::string>{"sqlcmd \"-b\" \"-x\" \"-Q\" \"GO\\n\""}));
  }
}

// A folder the walk cannot read fails the start, naming it, before anything
// runs: attaching the rest and reporting success would leave its databases
// missing after a failover.
TEST_F(AttachDatabase, FolderThatCannotBeReadFailsStart) {
  // There, but no folder: it cannot be listed.
  const std::string plain = (db_ / "plain.txt").string();
  write_file(db_ / "plain.txt", "");
  for (const std::string& directory : {plain, plain + kDirSep}) {
    clear_calls();
    Result r = attach("start", directory);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        without_time(r.err).find("OCF Result is OcfErrGeneric msg is Couldn't read directory " +
                                 plain + kDirSep + ", error is "),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(calls().empty());
  }
}

// Folders below the system's path limit (260 characters on Windows, 4096 on
// Linux) are walked like any other: a database file there is attached.
TEST_F(AttachDatabase, DeepFoldersAreFound) {
  const std::string level(60, 'd');
#ifdef _WIN32
  constexpr int kLevels = 6;  // 360 characters below db_
  // Made through long-path names, which the system takes past the limit.
  auto long_form = [](const fs::path& p) {
    return fs::path(L"\\\\?\\" + fs::absolute(p).wstring());
  };
  fs::path deep = db_ / "sub";
  for (int i = 0; i < kLevels; ++i) {
    deep /= level;
    fs::create_directory(long_form(deep));
  }
  write_file(long_form(deep / "Deep.mdf"), "");
#else
  constexpr int kLevels = 70;  // 4270 characters below db_
  // Made one level at a time from the parent's descriptor: no whole path
  // reaches the system.
  int fd = ::open((db_ / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kLevels && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0777), 0);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = ::openat(fd, "Deep.mdf", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
#endif
  write_file(db_ / "Top.mdf", "");
  std::string rel = "sub";
  for (int i = 0; i < kLevels; ++i) rel += "/" + level;
  Result r = attach("start", db());
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 400);
  expect_batch({part("Top.mdf", "Top"), part(rel + "/Deep.mdf", "Deep")});
#ifdef _WIN32
  // One entry at a time, deepest first: the library's remove_all does not
  // take long-path names.
  std::error_code ec;
  fs::remove(long_form(deep / "Deep.mdf"), ec);
  for (int i = 0; i < kLevels; ++i, deep = deep.parent_path()) fs::remove(long_form(deep), ec);
#else
  // The library's remove_all goes by whole paths, which stop at the limit.
  zundar::platform::Command rm;
  rm.program = "rm";
  rm.args = {"-rf", (db_ / "sub" / level).string()};
  run_command(rm);
#endif
}

#ifndef _WIN32
TEST_F(AttachDatabase, LinksAreNotFollowed) {
  fs::create_directories(dir_.path() / "elsewhere");
  write_file(dir_.path() / "elsewhere" / "far.mdf", "");
  fs::create_directory_symlink(dir_.path() / "elsewhere", db_ / "link");
  fs::create_directory_symlink(db_, db_ / "sub" / "loop");
  write_file(db_ / "a.mdf", "");
  EXPECT_EQ(attach("start", db()).code, 0);
  expect_batch({part("a.mdf", "a")});
}
#endif

TEST_F(AttachDatabase, ControlCharactersInNamesAreSkipped) {
  write_file(db_ / "ok.mdf", "");
  write_file(db_ / "sub" / utf8_path("x\xC2\x85y.mdf"), "");  // U+0085, a C1 control
#ifndef _WIN32
  write_file(db_ / "sub" / "a\nGO\n:!! evil\nb.mdf", "");
  write_file(db_ / "sub" / "bad\xFF.mdf", "");
#endif
  Result r = attach("start", db(), {{"OCF_RESKEY_loglevel", "warn"}});
  EXPECT_EQ(r.code, 0) << r.err;
  expect_batch({part("ok.mdf", "ok")});
  EXPECT_NE(r.err.find("WARN  kolvar::mssql_server_attach_database] skipping database file \"" +
                       escaped(db() + kDirSep + "sub" + kDirSep) +
                       "x\\u{85}y.mdf\": its path holds a control character"),
            std::string::npos)
      << r.err;
#ifndef _WIN32
  EXPECT_NE(r.err.find("a\\nGO\\n:!! evil\\nb.mdf\": its path holds"), std::string::npos);
  EXPECT_NE(r.err.find("bad\xEF\xBF\xBD.mdf\": its path is not valid text"), std::string::npos);
#endif
}

TEST_F(AttachDatabase, Failures) {
  write_file(db_ / "a'b.mdf", "");
  const std::string q = part("a'b.mdf", "a'b") + "GO\n";
  fakes_.scenario("sqlcmd", "out Msg 5120, Level 16\nerr failed\nexit 1\n");
  Result failed = attach("start", db(), {{"OCF_RESKEY_loglevel", "info"}});
  EXPECT_EQ(failed.code, 1);
  std::string quoted_q = logged(q);
  EXPECT_EQ(without_time(failed.err),
            "[T INFO  kolvar::mssql_server_attach_database] when running sqlcmd.exe -b -x -Q " +
                quoted_q +
                ": exit code of sqlcmd.exe is ExitStatus(ExitStatus(1)) stdout is Msg 5120, "
                "Level 16\n     stderr is failed\n    \n" +
                error_record("OcfErrGeneric", "queries " + q + " were not running successfully"));

  // An invalid pattern names the directory searched.
  Result bad = attach("start", db(), {{"OCF_RESKEY_pattern", "[a-"}});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(without_time(bad.err), error_record("OcfErrArgs", "Couldn't read directory " + db() +
                                                                  kDirSep + ", does it exist?"));

  // sqlcmd.exe missing.
  remove_tool("sqlcmd.exe");
  ScopedEnv empty_path("PATH", (dir_.path() / "nothing").string());
  Result missing = attach("start", db());
  EXPECT_EQ(missing.code, 5);
  EXPECT_NE(missing.err.find("msg is Couldn't execute sqlcmd.exe, is it installed at all? (error "
                             "message is "),
            std::string::npos)
      << missing.err;
  // Stop and monitor run nothing and succeed, whatever is gone.
  clear_calls();
  for (const char* action : {"stop", "monitor", "status"}) {
    EXPECT_EQ(attach(action, (db_ / "missing").string()).code, 0);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(AttachDatabase, Describe) {
  EXPECT_EQ(attach("describe", "D:\\data").out,
            "Database attacher for D:\\data (glob pattern *.mdf) is configured");
  EXPECT_EQ(
      attach("describe", "D:\\data", {{"CLICOLOR_FORCE", "1"}, {"OCF_RESKEY_pattern", "x"}}).out,
      "Database attacher for \x1b[34mD:\\data\x1b[0m (glob pattern \x1b[34mx\x1b[0m) is "
      "configured");
}

// ---- meta-data ----

TEST_F(WindowsAgents, MetaDataIsByteExact) {
  const Env env = {{"OCF_RESKEY_directory", "d"},
                   {"OCF_RESKEY_sharename", "s"},
                   {"OCF_RESKEY_service_name", "v"}};
  struct Case {
    std::string agent, file;
  } cases[] = {{"windows-share", "windows_share.xml"},
               {"windows-service", "windows_service.xml"},
               {"mssql-server-attach-database", "mssql_server_attach_database.xml"}};
  for (const auto& c : cases) {
    Result r = run(c.agent, "meta-data", env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, data(c.file)) << c.agent;
  }
  EXPECT_TRUE(calls().empty());
}

}  // namespace
