// The handler plugin: which rules fire for which update and in what order,
// the handler's environment, what the waiter logs, start failures, and that
// handlers neither hold the plugin nor each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "platform/system.hpp"
#include "plugin/umh.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

using namespace std::chrono_literals;
using zundar::Error;
using zundar::log::Capture;
using zundar::log::Level;
using zundar::log::LevelFilter;
using zundar::plugin::SharedUpdate;
using namespace zundar::plugin::umh;
namespace velk = zundar::velk;

namespace {

UMHConfig umh_entry(const std::string& rules) {
  auto all = zundar::config::parse_config("[[umh]]\n" + rules).plugins.umh;
  EXPECT_EQ(all.size(), 1u);
  return all.at(0);
}

velk::PluginUpdate resource_update(const std::string& name) {
  velk::Resource r = velk::Resource::with_name(name);
  velk::Resource ev;
  ev.role = velk::Role::Primary;
  ev.may_promote = true;
  return *r.get_resource_update(velk::EventType::Change, ev);
}

velk::PluginUpdate device_update() {
  velk::Resource r = velk::Resource::with_name("web");
  velk::Device d;
  d.volume = 0;
  d.minor = 7;
  d.disk_state = velk::DiskState::UpToDate;
  return *r.get_device_update(velk::EventType::Exists, d);
}

velk::PluginUpdate peerdevice_update() {
  velk::Resource r = velk::Resource::with_name("web");
  velk::PeerDevice p;
  p.peer_node_id = 1;
  p.volume = 0;
  return *r.get_peerdevice_update(velk::EventType::Exists, p);
}

velk::PluginUpdate connection_update() {
  velk::Resource r = velk::Resource::with_name("web");
  velk::Connection c;
  c.peer_node_id = 1;
  c.conn_name = "node-b";
  return *r.get_connection_update(velk::EventType::Exists, c);
}

// Runs a plugin over `updates` on this thread until its channel is drained.
void run_plugin(const UMHConfig& cfg, const std::vector<velk::PluginUpdate>& updates) {
  UMH plugin(cfg);
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  for (const auto& u : updates) tx.send(std::make_shared<const velk::PluginUpdate>(u));
  tx.reset();
  plugin.run(std::move(rx));
}

// The plugin's records as "LEVEL message".
class Logs {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : cap_.records()) {
      if (r.target == kUmhTarget) {
        out.push_back(std::string(zundar::log::level_name(r.level)) + " " + r.message);
      }
    }
    return out;
  }
  size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Handlers end on their own time: waits until `line` has been logged.
  bool wait_for(const std::string& line, size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(line) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t position(const std::string& line) const {
    auto all = lines();
    return static_cast<size_t>(std::find(all.begin(), all.end(), line) - all.begin());
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  Capture cap_{LevelFilter::Trace};
};

std::string out_line(const std::string& out, const std::string& err = "") {
  return "DEBUG spawn_command: handler stdout: '" + out + "'; stderr: '" + err + "'";
}

const std::string kNotSuccess = "WARN spawn_command: handler did not not exit successfully";
const std::string kCouldNot = "WARN spawn_command: could not execute handler: ";

}  // namespace

TEST(Umh, RulesOfTheUpdatesKindFireInOrderEachStartedBeforeTheNextIsTested) {
  Logs logs;
  const UMHConfig cfg = umh_entry(
      "[[umh.resource]]\nname = 'first'\ncommand = 'echo r1'\nresource-name = 'web'\n"
      "[[umh.resource]]\nname = 'other'\ncommand = 'echo r2'\nresource-name = 'db'\n"
      "[[umh.resource]]\nname = 'third'\ncommand = 'echo r3'\n"
      "[[umh.device]]\nname = 'dev'\ncommand = 'echo d'\nevent-type = 'Exists'\n"
      "[[umh.device]]\nname = 'dev-change'\ncommand = 'echo dc'\nevent-type = 'Change'\n"
      "[[umh.peerdevice]]\nname = 'peer'\ncommand = 'echo p'\n"
      "[[umh.connection]]\ncommand = 'echo c'\nnew = { conn-name = 'node-b' }\n");
  run_plugin(cfg, {resource_update("web"), device_update(),
                   velk::PluginUpdate::ResourceOnly{velk::EventType::Change,
                                                    velk::Resource::with_name("web")},
                   peerdevice_update(), connection_update(), resource_update("db")});
  for (const char* out : {"r1", "r3", "d", "p", "c", "r2"}) {
    EXPECT_TRUE(logs.wait_for(out_line(std::string(out) + "\n"), out == std::string("r3") ? 2 : 1))
        << out << "\n"
        << logs.dump();
  }
  // The waiters' lines come whenever their handlers end; the plugin's own
  // lines keep the order of updates and rules.
  std::vector<std::string> own;
  for (const auto& l : logs.lines()) {
    if (l.find("handler stdout") == std::string::npos &&
        l.find("handler exited") == std::string::npos) {
      own.push_back(l);
    }
  }
  const std::vector<std::string> expected = {
      "TRACE run: start",
      "INFO run: match for rule: first",
      "DEBUG spawn_command: starting handler 'echo r1'",
      "INFO run: match for rule: third",
      "DEBUG spawn_command: starting handler 'echo r3'",
      "INFO run: match for rule: dev",
      "DEBUG spawn_command: starting handler 'echo d'",
      "INFO run: match for rule: peer",
      "DEBUG spawn_command: starting handler 'echo p'",
      "INFO run: match for rule: ",
      "DEBUG spawn_command: starting handler 'echo c'",
      "INFO run: match for rule: other",
      "DEBUG spawn_command: starting handler 'echo r2'",
      "INFO run: match for rule: third",
      "DEBUG spawn_command: starting handler 'echo r3'",
      "TRACE run: exit",
  };
  EXPECT_EQ(own, expected);
}

TEST(Umh, HandlerEnvironmentIsBuiltFromNothing) {
  Logs logs;
  zundar::testing::TempDir dir;
  zundar::testing::ScopedEnv marker("ZUNDAR_DAEMON_MARKER", "leaked");
  const std::string file = dir.file("env.txt");
  const UMHConfig cfg = umh_entry(
      // A literal string: a Windows path holds backslashes.
      "[[umh.device]]\ncommand = '''env > '" + file +
      "'; echo written'''\n"
      "env = { VELK_RES_NAME = 'mine', PATH = '/evil', path = '/evil2', Home = '/h', EXTRA = "
      "'a b' }\n");
  run_plugin(cfg, {device_update()});
  ASSERT_TRUE(logs.wait_for(out_line("written\n"))) << logs.dump();

  std::vector<std::string> vars;
  std::istringstream in(zundar::testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    // The shell itself adds the working directory; Wine adds its own
    // settings and the system directories to every process it starts.
    if (line.starts_with("PWD=")) continue;
#ifdef _WIN32
    if (line.starts_with("WINE") || line.starts_with("SystemDrive=") ||
        line.starts_with("SystemRoot=")) {
      continue;
    }
#endif
    vars.push_back(line);
  }
  std::sort(vars.begin(), vars.end());
  const std::vector<std::string> expected = {
      "EXTRA=a b",
      "HOME=/",
      "PATH=/sbin:/usr/sbin:/bin:/usr/bin",
      "TERM=Linux",
      "VELK_BACKING_DEV=none",
      "VELK_BACKING_DEV_0=none",
      "VELK_MINOR=7",
      "VELK_MINOR_0=7",
      "VELK_NEW_CLIENT=false",
      "VELK_NEW_DISK_STATE=UpToDate",
      "VELK_NEW_QUORUM=false",
      "VELK_OLD_CLIENT=false",
      "VELK_OLD_DISK_STATE=DUnknown",
      "VELK_OLD_QUORUM=false",
      "VELK_RES_NAME=mine",
      "VELK_VOLUME=0",
  };
  EXPECT_EQ(vars, expected);
}

TEST(Umh, LaterEntriesReplaceEarlierOnesWhateverTheLetterCase) {
  const velk::EnvMap update = {{"VELK_RES_NAME", "web"}, {"VELK_VOLUME", "0"}};
  const EnvList env = handler_env(update, {{"velk_res_name", "mine"}, {"term", "vt100"}});
  const EnvList expected = {{"velk_res_name", "mine"},
                            {"VELK_VOLUME", "0"},
                            {"TERM", "Linux"},
                            {"HOME", "/"},
                            {"PATH", "/sbin:/usr/sbin:/bin:/usr/bin"}};
  EXPECT_EQ(env, expected);

  struct Bad {
    std::map<std::string, std::string> rule_env;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{{"", "x"}}, "environment variable name is empty"},
      {{{"A=B", "x"}}, "environment variable name holds '=': A=B"},
      {{{std::string("A\0B", 3), "x"}}, "nul byte found in provided data"},
      {{{"A", std::string("x\0y", 3)}}, "nul byte found in provided data"},
  };
  for (const auto& b : bad) {
    try {
      handler_env(update, b.rule_env);
      ADD_FAILURE() << b.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), b.message);
    }
  }
}

TEST(Umh, WaiterLogsStatusAndOutput) {
  Logs logs;
  struct Case {
    std::string command;
    bool fails;
    std::string output_line;  // empty: no output line
  };
  std::vector<Case> cases = {
      {"printf 'done\\n'; exit 3", true, out_line("done\n")},
      {"printf 'ok'; printf '\\377' >&2", false, out_line("ok", "<Could not convert stderr>")},
      {"printf 'a\\376b'; echo 'line one' >&2; echo two >&2", false,
       out_line("<Could not convert stdout>", "line one\ntwo\n")},
      {"echo ' spaced ' ; exit 0", false, out_line(" spaced \n")},
  };
#ifndef _WIN32
  // Ended by a signal: no exit code, so not a success.
  cases.push_back({"echo bye; kill -9 $$", true, out_line("bye\n")});
#endif
  size_t failures = 0;
  for (const auto& c : cases) {
    spawn_command(c.command, {}, {});
    ASSERT_TRUE(logs.wait_for(c.output_line)) << c.command << "\n" << logs.dump();
    failures += c.fails;
    EXPECT_EQ(logs.count(kNotSuccess), failures) << c.command;
  }
  // Success without output: only the start line.
  spawn_command("exit 0", {}, {});
  spawn_command("echo last", {}, {});
  ASSERT_TRUE(logs.wait_for(out_line("last\n")));
  EXPECT_EQ(logs.count("DEBUG spawn_command: starting handler 'exit 0'"), 1u);
  EXPECT_EQ(logs.count(kNotSuccess), failures);
}

// Only the head of each stream is kept and logged, with the count of bytes
// dropped; the rest is read, so the handler runs to its end undisturbed (a
// write to a closed pipe would end the fake with 141, not a success). The
// fake stands in for the shell, whatever it is asked to run.
TEST(Umh, OnlyTheHeadOfLargeOutputIsKept) {
  Logs logs;
  zundar::testing::Fakes fakes;
  fakes.scenario("velkadm", "fill 5000000\nerrfill 65537\nexit 0\n");
  spawn_command("flood", {}, {{"FAKE_DIR", fakes.dir().str()}},
                zundar::testing::Fakes::program_path("velkadm"));
  const std::string head(65536, 'x');
  ASSERT_TRUE(logs.wait_for("DEBUG spawn_command: handler stdout: '" + head +
                            "' ... (4934464 bytes dropped); stderr: '" + head +
                            "' ... (1 bytes dropped)"))
      << logs.dump().substr(0, 2000);
  EXPECT_EQ(logs.count(kNotSuccess), 0u);
}

TEST(Umh, FailedStartsAreLoggedAndTheOtherRulesStillRun) {
  Logs logs;
  const UMHConfig cfg = umh_entry(
      "[[umh.resource]]\nname = 'empty'\ncommand = 'echo x'\nenv = { '' = 'v' }\n"
      "[[umh.resource]]\nname = 'eq'\ncommand = 'echo x'\nenv = { 'A=B' = 'v' }\n"
      "[[umh.resource]]\nname = 'nul'\ncommand = \"echo \\u0000\"\n"
      "[[umh.resource]]\nname = 'nulvalue'\ncommand = 'echo x'\nenv = { A = \"\\u0000\" }\n"
      "[[umh.resource]]\nname = 'good'\ncommand = 'echo fine'\n");
  run_plugin(cfg, {resource_update("web")});
  ASSERT_TRUE(logs.wait_for(out_line("fine\n"))) << logs.dump();
  // The nul of the command is refused by the start, which names the shell;
  // the one of a variable before it.
  const std::vector<std::string> warnings = {
      kCouldNot + "environment variable name is empty",
      kCouldNot + "environment variable name holds '=': A=B",
      kCouldNot + "cannot start 'sh': nul byte found in provided data",
      kCouldNot + "nul byte found in provided data",
  };
  EXPECT_EQ(logs.count(warnings[0]), 1u) << logs.dump();
  EXPECT_EQ(logs.count(warnings[1]), 1u);
  EXPECT_EQ(logs.count(warnings[2]), 1u);
  EXPECT_EQ(logs.count(warnings[3]), 1u);
  EXPECT_LT(logs.position(warnings[1]), logs.position("INFO run: match for rule: good"));

  // No shell at all: one warning per start, naming it, and the next start
  // still works.
  spawn_command("echo x", {}, {}, "zundar-no-such-shell");
  spawn_command("echo after", {}, {});
  ASSERT_TRUE(logs.wait_for(out_line("after\n")));
  size_t missing = 0;
  for (const auto& l : logs.lines()) {
    if (!l.starts_with(kCouldNot) ||
        std::find(warnings.begin(), warnings.end(), l) != warnings.end())
      continue;
    ++missing;
    EXPECT_TRUE(l.starts_with(kCouldNot + "cannot start 'zundar-no-such-shell' (searched ")) << l;
  }
  EXPECT_EQ(missing, 1u) << logs.dump();
}

TEST(Umh, BackgroundChildHoldsOnlyItsOwnHandlersWaiter) {
  Logs logs;
  // The first handler ends at once but leaves a child holding its output
  // pipe; its waiter waits for that child. The second handler, started
  // later, is not held by it.
  spawn_command("sleep 1 & echo first", {}, {});
  spawn_command("echo second", {}, {});
  ASSERT_TRUE(logs.wait_for(out_line("first\n"))) << logs.dump();
  ASSERT_TRUE(logs.wait_for(out_line("second\n")));
  EXPECT_LT(logs.position(out_line("second\n")), logs.position(out_line("first\n")));
}

// A handler is reaped, and its end logged with its status, when it exits,
// not when the last process holding its output pipes lets go of them; the
// output is still read to its end and logged after.
TEST(Umh, HandlerEndIsLoggedAtItsExitWithItsStatus) {
  Logs logs;
  // The background child holds the pipes for two seconds after the handler
  // has ended.
  spawn_command("sleep 2 & echo early", {}, {});
  ASSERT_TRUE(logs.wait_for("DEBUG spawn_command: handler exited with status 0")) << logs.dump();
  EXPECT_EQ(logs.count(out_line("early\n")), 0u);
  ASSERT_TRUE(logs.wait_for(out_line("early\n"))) << logs.dump();
  EXPECT_LT(logs.position("DEBUG spawn_command: handler exited with status 0"),
            logs.position(out_line("early\n")));

  // A failure keeps its warning; the status comes with the end line.
  spawn_command("exit 3", {}, {});
  ASSERT_TRUE(logs.wait_for(kNotSuccess)) << logs.dump();
  EXPECT_EQ(logs.count("DEBUG spawn_command: handler exited with status 3"), 1u);
  EXPECT_LT(logs.position("DEBUG spawn_command: handler exited with status 3"),
            logs.position(kNotSuccess));
}

TEST(Umh, StoppingThePluginNeitherWaitsForNorEndsItsHandlers) {
  Logs logs;
  UMH plugin(umh_entry("[[umh.resource]]\ncommand = 'sleep 1; echo woke'\n"));
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&plugin, rx = std::move(rx)]() mutable { plugin.run(std::move(rx)); });
  tx.send(std::make_shared<const velk::PluginUpdate>(resource_update("web")));
  ASSERT_TRUE(logs.wait_for("DEBUG spawn_command: starting handler 'sleep 1; echo woke'"));
  tx.reset();
  runner.join();
  EXPECT_EQ(logs.count(out_line("woke\n")), 0u);
  EXPECT_TRUE(logs.wait_for(out_line("woke\n"))) << logs.dump();
}

// Once the daemon stops no handler starts, not even for the rest of the
// update at hand: the matches still queued are counted and logged once, when
// the channel closes.
TEST(Umh, NothingStartsOnceTheDaemonStopsAndTheRunsLeftAreCounted) {
  Logs logs;
  const UMHConfig cfg = umh_entry(
      "[[umh.resource]]\nname = 'a'\ncommand = 'echo a'\n"
      "[[umh.resource]]\nname = 'b'\ncommand = 'echo b'\nresource-name = 'web'\n"
      "[[umh.device]]\nname = 'd'\ncommand = 'echo d'\n");
  // The stop comes right after the first start.
  int looks = 0;
  UMH plugin(cfg, [&] { return looks++ > 0; });
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  for (const auto& u : {resource_update("web"), resource_update("db"), device_update()}) {
    tx.send(std::make_shared<const velk::PluginUpdate>(u));
  }
  tx.reset();
  plugin.run(std::move(rx));
  ASSERT_TRUE(logs.wait_for(out_line("a\n"))) << logs.dump();
  std::vector<std::string> own;
  for (const auto& l : logs.lines()) {
    if (l.find("spawn_command: handler") == std::string::npos) own.push_back(l);
  }
  EXPECT_EQ(own, (std::vector<std::string>{
                     "TRACE run: start",
                     "INFO run: match for rule: a",
                     "DEBUG spawn_command: starting handler 'echo a'",
                     "INFO run: the daemon is stopping: 3 handler runs not started",
                     "TRACE run: exit",
                 }));
}

// A stop that leaves no run unstarted is not worth a line: the plugin ends
// with its trace line alone.
TEST(Umh, AStopWithNoRunLeftSaysNothingOfIt) {
  Logs logs;
  UMH plugin(umh_entry("[[umh.resource]]\nname = 'a'\ncommand = 'echo a'\n"), [] { return true; });
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  tx.reset();
  plugin.run(std::move(rx));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"TRACE run: start", "TRACE run: exit"}));
}
