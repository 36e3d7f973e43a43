// The built daemon against the fake device tools, in an installation
// directory of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/control_listener.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "tcp_test_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::write_file;

namespace {

class Node {
 public:
  Node() {
    fs::copy_file(ZUNDAR_EXE, dir_.path() / "zundar");
    for (const char* tool : {"velksetup", "velkadm"}) {
      fs::copy_file(fs::path(zundar::testing::exe_dir()) / tool, dir_.path() / tool);
    }
    for (const char* f : {"zundar.toml", "velksetup.scenario", "velkadm.scenario"}) {
      fs::copy_file(fs::path(ZUNDAR_NODE_DATA) / f, dir_.path() / f);
    }
    // web's promoter entry.
    fs::copy(fs::path(ZUNDAR_NODE_DATA) / "snippets", dir_.path() / "snippets");
    // The promoter's agents: the fake installed as ocf/ostrel/<agent>; with
    // FAKE_DIR pointing here their scenarios and calls share this folder.
    for (const char* agent : {"guard", "velk", "service"}) {
      zundar::testing::install_fake_agent(dir_.path(), "ostrel", agent);
      fs::copy_file(fs::path(ZUNDAR_NODE_DATA) / (std::string(agent) + ".scenario"),
                    dir_.path() / (std::string(agent) + ".scenario"));
      fs::copy_file(
          fs::path(zundar::testing::exe_dir()) / "ocf-meta-data" / (std::string(agent) + ".xml"),
          dir_.path() / (std::string(agent) + ".xml"));
    }
  }
  ~Node() {
    if (daemon_) {
      daemon_->kill();
      daemon_->wait();
    }
    // The fake tool may still run a moment after the daemon.
    std::this_thread::sleep_for(100ms);
  }

  const fs::path& dir() const { return dir_.path(); }
  // The fake installed in the node as the program `name`, found first on
  // the daemon's PATH, answering from `scenario`.
  void install_tool(const std::string& name, const std::string& scenario) {
    fs::copy_file(fs::path(zundar::testing::exe_dir()) / "velksetup", dir_.path() / name);
    write(name + ".scenario", scenario);
  }
  void write(const std::string& name, const std::string& text) {
    write_file(dir_.path() / name, text);
  }
  std::string log() const { return read_file(dir_.path() / "zundar.log"); }
  std::string stderr_log() const { return read_file(dir_.path() / "stderr.log"); }
  std::string calls() const { return read_file(dir_.path() / "calls.log"); }
  void kill_daemon() {
    daemon_->kill();
    daemon_->wait();
    daemon_.reset();
  }

  // Waits until no process runs this node's copy of the fake `tool`
  // (a zombie no longer shows its executable).
  bool no_tool_left(std::chrono::seconds limit = 10s, const std::string& tool = "velksetup") const {
    const fs::path exe = fs::canonical(dir_.path() / tool);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t running = 0;
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == exe && !ec) ++running;
      }
      if (running == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // `through_terminal` runs the daemon under `script`, whose pseudo-terminal
  // becomes all three standard streams.
  void start(std::vector<std::string> args = {}, bool through_terminal = false) {
    zundar::platform::Command cmd;
    cmd.program = (dir_.path() / "zundar").string();
    cmd.args = std::move(args);
    if (through_terminal) {
      std::string line = cmd.program;
      for (const auto& a : cmd.args) line += " " + a;
      cmd.program = "script";
      cmd.args = {"-qec", line, "/dev/null"};
    }
    cmd.std_in = cmd.std_out = cmd.std_err = zundar::platform::Stdio::Null;
    cmd.env = {{"PATH", dir_.str() + ":" + path_rest}, {"FAKE_DIR", dir_.str()}};
    daemon_.emplace(zundar::platform::Child::spawn(cmd));
  }

  // What follows the installation directory on the daemon's PATH.
  std::string path_rest = zundar::platform::get_env("PATH").value_or("");

  // Waits until the log holds `text` `times` times.
  // Generous: a daemon start on a busy machine runs several processes first.
  bool wait_log(const std::string& text, size_t times = 1, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(log(), text) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void send(std::string_view text) {
    zundar::platform::send_control_text((dir_.path() / "zundar.sock").string(), text);
  }

  std::optional<int> wait_exit(std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = daemon_->try_wait()) {
        daemon_.reset();
        return st->code;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The agents' runs so far, `agent "action"`, in order.
  std::vector<std::string> agent_runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      for (const char* agent : {"guard ", "velk ", "service "}) {
        if (line.rfind(agent, 0) == 0) out.push_back(line);
      }
    }
    return out;
  }
  // Generous: every agent run is a process start, slow on a busy machine,
  // and the first monitor's runs come after a whole round of them.
  bool wait_run(const std::string& run, size_t times = 1, std::chrono::seconds limit = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto runs = agent_runs();
      if (static_cast<size_t>(std::count(runs.begin(), runs.end(), run)) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void signal_term() { ::kill(static_cast<pid_t>(daemon_->id()), SIGTERM); }

  // Waits until the file `name` exists in the installation directory.
  bool wait_file(const std::string& name, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(dir_.path() / name)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // SIGTERM, then the seconds until the daemon has exited (with code 0).
  double seconds_to_stop(std::chrono::seconds limit = 60s) {
    const auto t0 = std::chrono::steady_clock::now();
    signal_term();
    const auto code = wait_exit(limit);
    EXPECT_EQ(code, 0) << log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // The daemon's children that have ended but were not reaped.
  std::vector<int> zombies() const {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const std::string stat = read_file(e.path() / "stat");
      // "pid (name) state ppid ...": the name may hold blanks and brackets.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (state == 'Z' && ppid == static_cast<int>(daemon_->id())) {
        out.push_back(std::stoi(e.path().filename().string()));
      }
    }
    return out;
  }

  // How many threads the daemon runs now.
  size_t threads() const {
    const fs::path task = fs::path("/proc") / std::to_string(daemon_->id()) / "task";
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(task), fs::directory_iterator()));
  }

  // Waits until the calls log holds `text` `times` times.
  bool wait_calls(const std::string& text, size_t times = 1, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(calls(), text) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  zundar::testing::TempDir dir_;
  std::optional<zundar::platform::Child> daemon_;
};

const std::string kWebExists = "resource_name: \"web\"";

}  // namespace

TEST(Daemon, UpdatesReloadAndStop) {
  Node node;
  node.start();
  // The dump, the peer connecting and the resource becoming promotable.
  ASSERT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  EXPECT_TRUE(node.wait_log("resource_name: \"db\""));
  EXPECT_NE(node.log().find("About to start zundar version v"), std::string::npos);
  // The sample's handler rule ran through the shell with the update's
  // variables, and its output reached the log.
  EXPECT_TRUE(node.wait_log("INFO [zundar::plugin::umh] run: match for rule: promotable"));
  EXPECT_TRUE(
      node.wait_log("spawn_command: handler stdout: 'handler: resource web may now be "
                    "promoted on this node\n'; stderr: ''"))
      << node.log();

  // A changed configuration starts a second debugger, which gets the replay.
  node.write("zundar.toml",
             read_file(ZUNDAR_NODE_DATA "/zundar.toml") + "\n[[debugger]]\nid = \"second\"\n");
  const size_t before = Node::count(node.log(), kWebExists);
  node.send("SIGHUP");
  ASSERT_TRUE(node.wait_log("'id' is deprecated and ignored!"));
  EXPECT_TRUE(node.wait_log(kWebExists, before + 1));

  // An invalid configuration keeps the running one.
  node.write("zundar.toml", "[[log]\n");
  node.send("SIGHUP");
  ASSERT_TRUE(node.wait_log(
      "main: failed to reload config, reusing old: Could not parse main config file"));
  node.send("SIGHUP ");
  EXPECT_TRUE(node.wait_log("service status: running"));

  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
  const std::string log = node.log();
  const std::vector<std::string> states = {"start pending", "running", "stop pending", "stopped"};
  size_t at = 0;
  for (const auto& s : states) {
    at = log.find("service status: " + s, at);
    ASSERT_NE(at, std::string::npos) << s << "\n" << log;
    ++at;
  }
  // Each state once: the stop's report is not repeated on the way out.
  for (const auto& s : states) EXPECT_EQ(Node::count(log, "service status: " + s), 1u) << s;
  EXPECT_EQ(node.stderr_log(), "Unknown signal received: SIGHUP \n");
}

// A handler that leaves a process in the background, holding its output:
// the handler is reaped and its end logged when it exits, not when that
// process lets go of the output, which is logged once it does.
TEST(Daemon, HandlerLeavingABackgroundProcessIsReapedAtItsExit) {
  Node node;
  node.write("zundar.toml", read_file(ZUNDAR_NODE_DATA "/zundar.toml") +
                                "\n[[umh.resource]]\nname = \"background\"\n"
                                "event-type = \"Change\"\nnew = { may-promote = true }\n"
                                "command = 'sleep 60 & echo $! > bg.pid; echo $$ > handler.pid; "
                                "echo left running; exit 4'\n");
  struct EndBackground {
    const Node& node;
    ~EndBackground() {
      try {
        ::kill(std::stoi(read_file(node.dir() / "bg.pid")), SIGKILL);
      } catch (const std::exception&) {
      }
    }
  } end_background{node};
  node.start();
  // Generous: the daemon's start and the failover's first updates come
  // first, slow on a busy machine.
  ASSERT_TRUE(node.wait_log(
      "DEBUG [zundar::plugin::umh] spawn_command: handler exited with status 4", 1, 60s))
      << node.log();
  EXPECT_TRUE(
      node.wait_log("WARN [zundar::plugin::umh] spawn_command: handler did not not exit "
                    "successfully"));
  // Reaped: this handler is no zombie of the daemon. (Other handlers of the
  // scenario may end at any moment, and are not what this test is about.)
  const auto handler = zundar::testing::read_pidfile(node.dir() / "handler.pid", 10s);
  ASSERT_TRUE(handler);
  const auto is_zombie = [&] {
    const auto z = node.zombies();
    return std::find(z.begin(), z.end(), static_cast<int>(*handler)) != z.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (is_zombie() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(is_zombie());
  // The output waits for the background process, which still holds it.
  EXPECT_EQ(node.log().find("handler stdout: 'left running"), std::string::npos);
  ::kill(std::stoi(read_file(node.dir() / "bg.pid")), SIGKILL);
  EXPECT_TRUE(node.wait_log("spawn_command: handler stdout: 'left running\n'; stderr: ''"))
      << node.log();
}

TEST(Daemon, EndedToolLeadsToFlushAndARebuiltModel) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Secondary\n"
             "out exists device name:web volume:0 disk:UpToDate\n"
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "sleep 3600000\n");
  node.start();
  ASSERT_TRUE(node.wait_log("process_events2: sending flush")) << node.log();
  // The flush restarts the debugger, which sees the new dump only: the
  // device of the first run is gone from the model. What the first debugger
  // writes ends with its exit at the flush (on a busy machine it may still
  // be writing the first dump after the reader said it sends the flush).
  ASSERT_TRUE(node.wait_log(kWebExists, 3));
  const std::string log = node.log();
  const size_t flushed = log.find("TRACE [zundar::plugin::debugger] run: exit");
  ASSERT_NE(flushed, std::string::npos) << log;
  const std::string after = log.substr(flushed);
  EXPECT_NE(after.find(kWebExists), std::string::npos);
  EXPECT_EQ(after.find("DevicePluginUpdate"), std::string::npos);
  node.send("SIGTERM");
  EXPECT_EQ(node.wait_exit(), 0);
}

// The record names every cause, not only the outermost message.
TEST(Daemon, InvalidConfigurationAtStartIsReportedOnStandardError) {
  Node node;
  node.write("zundar.toml", "statistics-poll-interval = \"x\"\n");
  node.start();
  EXPECT_EQ(node.wait_exit(), 0);
  EXPECT_EQ(node.stderr_log(),
            "main exited with error Could not parse main config file; content: "
            "statistics-poll-interval = \"x\"\n\n\n"
            "Caused by:\n"
            "    0: TOML parse error at line 1, column 28\n"
            "    1: invalid type: string \"x\", expected u64\n");
}

TEST(Daemon, RefusesATerminalUnlessAllowed) {
  Node node;
  node.start({}, true);
  EXPECT_EQ(node.wait_exit(), 0);
  EXPECT_EQ(node.stderr_log(),
            "main exited with error Refusing to start in a terminal without --allow-tty. Did you "
            "mean zundarctl?\n");

  node.start({"--allow-tty"}, true);
  ASSERT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  node.send("SIGINT");
  EXPECT_EQ(node.wait_exit(), 0);
}

// A stop signal during start-up (here the version check that a promoter
// entry triggers) waits for the core instead of being lost.
TEST(Daemon, StopSignalDuringStartUpIsKept) {
  Node node;
  node.write("zundar.toml", read_file(ZUNDAR_NODE_DATA "/zundar.toml") + "\n[[promoter]]\n");
  std::string scenario = read_file(ZUNDAR_NODE_DATA "/velkadm.scenario");
  scenario.replace(scenario.find("[--version]\n"), 12, "[--version]\nsleep 1000\n");
  node.write("velkadm.scenario", scenario);
  node.start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (node.calls().find("velkadm") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(node.calls().find("velkadm"), std::string::npos);
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  EXPECT_TRUE(node.no_tool_left());
}

namespace {

// What a tool does that starts a helper of its own and never answers:
// "tool.pid" and "helper.pid" tell that both run.
constexpr const char* kHangsWithHelper = "spawn helper\npidfile tool.pid\nsleep 3600000\n";

// The tool and its helper ended, within `limit`; ends what is left (only
// when the test failed).
void expect_tool_and_helper_ended(const Node& node) {
  for (const char* f : {"tool.pid", "helper.pid"}) {
    const auto pid = zundar::testing::read_pidfile(node.dir() / f, 10s);
    ASSERT_TRUE(pid) << f;
    const bool ended = zundar::testing::process_ended(*pid, 10s);
    EXPECT_TRUE(ended) << f;
    if (!ended) zundar::testing::kill_process(*pid);
  }
}

}  // namespace

// A stop during the start-up version check ends the check's tool with the
// helper it started, and starts nothing more: no event tool, no plugin.
TEST(Daemon, StopDuringTheStartUpVersionCheckStartsNothingMore) {
  Node node;
  node.install_tool("helper", "pidfile helper.pid\nsleep 3600000\n");
  std::string scenario = read_file(ZUNDAR_NODE_DATA "/velkadm.scenario");
  scenario.replace(scenario.find("[--version]\n"), 12,
                   std::string("[--version]\n") + kHangsWithHelper);
  node.write("velkadm.scenario", scenario);
  node.start();
  ASSERT_TRUE(node.wait_file("tool.pid")) << node.calls();
  ASSERT_TRUE(node.wait_file("helper.pid")) << node.calls();
  const double took = node.seconds_to_stop();
  std::cout << "stop during the start-up version check took " << took << " s\n";
  expect_tool_and_helper_ended(node);
  EXPECT_EQ(node.calls().find("velksetup"), std::string::npos) << node.calls();
  const std::string log = node.log();
  EXPECT_EQ(log.find("service status: running"), std::string::npos) << log;
  EXPECT_EQ(log.find("events2_loop"), std::string::npos) << log;
  size_t at = 0;
  for (const char* s : {"service status: start pending", "service status: stop pending",
                        "service status: stopped"}) {
    at = log.find(s, at);
    ASSERT_NE(at, std::string::npos) << s << "\n" << log;
  }
}

// `velkadm sh-ll-dev` (asked for a resource without a device in the
// snapshot) or `hostname` that never answers holds the promoter's delay
// before a start; the stop ends it with the helper it started.
TEST(Daemon, StopEndsAHangingBackingDeviceOrNodeNameQuery) {
  for (const std::string tool : {"velkadm", "hostname"}) {
    SCOPED_TRACE(tool);
    Node node;
    node.write("velksetup.scenario",
               "[events2 *]\n"
               "out exists resource name:web role:Secondary suspended:no may_promote:no "
               "promotion_score:0\n"
               "out change resource name:web role:Secondary suspended:no may_promote:yes "
               "promotion_score:10102\n"
               "sleep 3600000\n");
    node.install_tool("helper", "pidfile helper.pid\nsleep 3600000\n");
    if (tool == "hostname") {
      node.install_tool("hostname", kHangsWithHelper);
    } else {
      node.write("velkadm.scenario", read_file(ZUNDAR_NODE_DATA "/velkadm.scenario") +
                                         "[sh-ll-dev web]\n" + kHangsWithHelper);
    }
    node.start();
    ASSERT_TRUE(node.wait_file("tool.pid")) << node.log();
    ASSERT_TRUE(node.wait_file("helper.pid")) << node.log();
    const double took = node.seconds_to_stop();
    std::cout << "stop during a hanging " << tool << " took " << took << " s\n";
    expect_tool_and_helper_ended(node);
    // The start it was computing the delay for never came.
    for (const auto& run : node.agent_runs()) {
      EXPECT_EQ(run.find("\"start\""), std::string::npos) << run;
    }
  }
}

// A snippet copied beside itself names its plugin twice: at a reload that is
// refused like any other configuration the daemon cannot take, and the
// running one stays, its promoter and event reader with it; a later reload
// without the copy is taken. An entry whose backslashes the splitting takes
// away is warned about when the configuration that brings it is taken, not
// again at each reload.
TEST(Daemon, PluginConfiguredTwiceAtAReloadKeepsTheOldConfiguration) {
  Node node;
  node.write("snippets/web.toml",
             "[[promoter]]\n[promoter.resources.web]\n"
             "start = ['ocf:ostrel:service name=web-app dir=D:\\web']\n");
  const std::string backslashes =
      "WARN [zundar::main_windows] The start list of the promoter resource 'web' holds the entry "
      "'ocf:ostrel:service name=web-app dir=D:\\web', whose backslashes outside single quotes are "
      "taken away when it is split into words: the agent gets dir=D:web";
  node.start();
  ASSERT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  EXPECT_EQ(Node::count(node.log(), backslashes), 1u) << node.log();
  fs::copy_file(node.dir() / "snippets" / "web.toml", node.dir() / "snippets" / "web - Copy.toml");
  node.send("SIGHUP");
  ASSERT_TRUE(node.wait_log(
      "main: failed to reload config, reusing old: duplicate config: 'Promoter(PromoterConfig {"))
      << node.log();
  fs::remove(node.dir() / "snippets" / "web - Copy.toml");
  node.write("zundar.toml",
             read_file(ZUNDAR_NODE_DATA "/zundar.toml") + "\n[[debugger]]\nid = \"second\"\n");
  const size_t before = Node::count(node.log(), kWebExists);
  node.send("SIGHUP");
  ASSERT_TRUE(node.wait_log("'id' is deprecated and ignored!")) << node.log();
  EXPECT_TRUE(node.wait_log(kWebExists, before + 1));
  const std::string log = node.log();
  EXPECT_EQ(log.find("main exited with error"), std::string::npos) << log;
  // The promoter ran on: the reloads kept it, they did not start it again.
  EXPECT_EQ(Node::count(log, "start_from_config: starting new config 'Promoter("), 1u) << log;
  EXPECT_EQ(Node::count(node.calls(), "velksetup \"events2\""), 1u) << node.calls();
  EXPECT_EQ(Node::count(log, backslashes), 1u);
}

// The event reader's child ends with the daemon on every way out: a stop
// and a kill.
TEST(Daemon, EventReaderEndsWithTheDaemon) {
  Node node;
  node.start();
  ASSERT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
  EXPECT_TRUE(node.no_tool_left());

  node.start();
  ASSERT_TRUE(node.wait_log("promotion_score: 10102", 2)) << node.log();
  node.kill_daemon();
  EXPECT_TRUE(node.no_tool_left());
}

namespace {

// The seconds between the log's first and second lines that hold `text`,
// by their times (whole seconds); -1 without two such lines.
long seconds_between(const std::string& log, const std::string& text) {
  std::vector<std::time_t> at;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line) && at.size() < 2;) {
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    std::istringstream stamp(line.substr(0, 19));
    stamp >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (stamp.fail()) return -1;
    at.push_back(timegm(&tm));
  }
  return at.size() == 2 ? static_cast<long>(at[1] - at[0]) : -1;
}

}  // namespace

// The sample scenario: node-b is lost, web may be promoted here and its list
// starts; web-app crashes, the monitor stops the list, and the promotion
// tick starts it again once 20 s have passed since the first start.
TEST(Daemon, FailsOverToThisNodeAndRestartsAFailedList) {
  Node node;
  node.start();
  ASSERT_TRUE(node.wait_run("service \"start\"")) << node.log();
  EXPECT_TRUE(node.wait_log("run: resource 'web' may promote after 0ms"));
  EXPECT_TRUE(node.wait_log("web: connection to peer 1 (node-b), lost, did it crash?"));
  // Every agent's meta-data when the promoter starts, then the list in order;
  // the Velk agent offers promote, so it is promoted after its start. A
  // monitor tick before the failover finds the Velk agent not promoted and
  // stops the list, which is left out here.
  std::vector<std::string> no_monitors;
  for (const auto& r : node.agent_runs()) {
    const bool early_stop =
        std::find(no_monitors.begin(), no_monitors.end(), "guard \"start\"") == no_monitors.end() &&
        (r == "service \"stop\"" || r == "velk \"demote\"" || r == "guard \"stop\"");
    if (r.find("\"monitor\"") == std::string::npos && !early_stop) no_monitors.push_back(r);
  }
  EXPECT_EQ(no_monitors,
            (std::vector<std::string>{"guard \"meta-data\"", "velk \"meta-data\"",
                                      "service \"meta-data\"", "guard \"start\"", "velk \"start\"",
                                      "velk \"promote\"", "service \"start\""}));
  EXPECT_TRUE(node.wait_log("stderr is service: web-app started"));

  // The 5-second monitor: the guard is asked whether the list is masked,
  // then every agent in order (the same whether it finds web-app well or
  // crashed: what follows it is not looked at here).
  const auto started = node.agent_runs();
  const size_t monitors =
      static_cast<size_t>(std::count(started.begin(), started.end(), "service \"monitor\""));
  ASSERT_TRUE(node.wait_run("service \"monitor\"", monitors + 1));
  {
    const auto runs = node.agent_runs();
    const std::vector<std::string> tick = {"guard \"monitor\"", "guard \"monitor\"",
                                           "velk \"monitor\"", "service \"monitor\""};
    EXPECT_NE(std::search(runs.begin(), runs.end(), tick.begin(), tick.end()), runs.end());
  }

  // web-app crashes: the next monitor stops the list in reverse.
  ASSERT_TRUE(node.wait_log("stderr is service: web-app cleaned up after its crash", 1, 60s))
      << node.log();
  {
    const std::vector<std::string> stop = {"service \"monitor\"", "service \"stop\"",
                                           "velk \"demote\"", "guard \"stop\""};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto runs = node.agent_runs();
    while (std::search(runs.begin(), runs.end(), stop.begin(), stop.end()) == runs.end() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      runs = node.agent_runs();
    }
    EXPECT_NE(std::search(runs.begin(), runs.end(), stop.begin(), stop.end()), runs.end());
  }
  // The list starts again 20 s after the first start: the rising edge came
  // too early ("too fast", from the edge or the promotion tick), and the
  // tick starts it once they have passed; or, where the promoter was busy
  // with its agents until then, the edge itself does, with a second "may
  // promote after" (the log's times are whole seconds).
  ASSERT_TRUE(node.wait_run("service \"start\"", 2)) << node.log();
  EXPECT_TRUE(node.wait_log("stderr is service: web-app started", 2, 60s));
  const std::string log = node.log();
  EXPECT_GE(seconds_between(log, "About to run ocf/ostrel/guard start"), 19) << log;
  if (log.find("got may_promote but start interval for 'web' too fast") == std::string::npos) {
    std::cout << "note: the rising edge was taken 20 s or more after the first start\n";
  }
  const size_t edge_starts = Node::count(log, "may promote after");
  EXPECT_TRUE(edge_starts == 1 || edge_starts == 2) << log;
  if (edge_starts == 2) {
    EXPECT_GE(seconds_between(log, "may promote after"), 19) << log;
  }

  // Ending the daemon stops nothing.
  const size_t before = node.agent_runs().size();
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
  const auto after = node.agent_runs();
  for (size_t i = before; i < after.size(); ++i) {
    EXPECT_NE(after[i], "guard \"stop\"");
    EXPECT_NE(after[i], "velk \"demote\"");
  }
}

namespace {

// The body `curl` gets from the daemon's metrics endpoint, waiting until it
// holds `text`; empty when it never does.
std::string curl_until(uint16_t port, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    zundar::platform::Command cmd;
    cmd.program = "curl";
    cmd.args = {"-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/metrics"};
    cmd.std_in = zundar::platform::Stdio::Null;
    auto out = zundar::platform::run_output(cmd);
    if (out.status.success() && out.out.find(text) != std::string::npos) return out.out;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

}  // namespace

// The metrics endpoint of the running daemon, seen by curl; a reload that
// changes the entry rebuilds it on the same port at once.
TEST(Daemon, ServesMetricsAndRebindsOnReload) {
  Node node;
  const uint16_t port = zundar::testing::free_loopback_port();
  const std::string base = read_file(ZUNDAR_NODE_DATA "/zundar.toml") +
                           "\n[[prometheus]]\naddress = \"127.0.0.1:" + std::to_string(port) +
                           "\"\n";
  node.write("zundar.toml", base);
  node.start();
  ASSERT_TRUE(node.wait_log("new: starting tcp listener")) << node.log();
  std::string body = curl_until(port, "velk_resource_resources 2\n");
  ASSERT_FALSE(body.empty()) << node.log();
  EXPECT_NE(body.find("velk_device_size_bytes{name=\"web\",volume=\"0\",minor=\"1\"} 1073741824\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("velk_resource_role"), std::string::npos);

  node.write("zundar.toml", base + "enums = true\n");
  node.send("SIGHUP");
  // The node may have promoted web meanwhile: the value is not the point.
  body = curl_until(port, "velk_resource_role{name=\"web\",velk_resource_role=\"Secondary\"} ");
  EXPECT_FALSE(body.empty()) << node.log();
  EXPECT_TRUE(node.wait_log("new: starting tcp listener", 2));

  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
}

namespace {

// A node where web is Primary here from the start and its services run, so
// that the monitors succeed and nothing but an event or the stop could move
// an agent: the tool prints its dump and then whatever `more` holds.
void settled_node(Node& node, const std::string& more) {
  node.write("web-role.state", "Primary");
  node.write("web-app.state", "started");
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Primary suspended:no may_promote:no "
             "promotion_score:10102\n"
             "out exists device name:web volume:0 minor:1 disk:UpToDate client:no quorum:yes "
             "size:1048576\n" +
                 more +
                 "[events2 *]\n"
                 "out exists resource name:web role:Primary suspended:no may_promote:no "
                 "promotion_score:10102\n"
                 "out exists device name:web volume:0 minor:1 disk:UpToDate client:no "
                 "quorum:yes size:1048576\n"
                 "sleep 3600000\n");
}

// The service's monitor hangs, writing monitor.pid first, once the test
// writes "yes" to hang.state; until then it answers as usual.
void monitor_hangs_on_demand(Node& node) {
  std::string scenario = read_file(ZUNDAR_NODE_DATA "/service.scenario");
  scenario.replace(scenario.find("[monitor]\n"), 10,
                   "[monitor]\nif hang=yes pidfile monitor.pid\nif hang=yes sleep 3600000\n");
  node.write("service.scenario", scenario);
}

// The runs other than meta-data and monitor: what changes a service.
std::vector<std::string> changing_runs(const Node& node) {
  std::vector<std::string> out;
  for (const auto& r : node.agent_runs()) {
    if (r.find("\"monitor\"") == std::string::npos &&
        r.find("\"meta-data\"") == std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

// The log from the stop on.
std::string log_after_stop(const Node& node) {
  const std::string log = node.log();
  const size_t at = log.find("service status: stop pending");
  return at == std::string::npos ? std::string() : log.substr(at);
}

}  // namespace

// The tool dies in the middle of a record: the cut line, read as a record,
// would lose web's quorum and stop its services, which the restarted tool's
// dump then shows well. It is dropped, with a warning naming it.
TEST(Daemon, CutLastLineOfADyingToolTouchesNoAgent) {
  Node node;
  settled_node(node,
               "sleep 6000\n"
               "outn change device name:web volume:0 minor:1\n");
  node.start();
  ASSERT_TRUE(node.wait_log("process_events2: sending flush", 1, 60s)) << node.log();
  ASSERT_TRUE(node.wait_run("service \"monitor\"")) << node.log();
  EXPECT_TRUE(node.wait_log(
      "WARN [zundar::events] process_events2: dropping unterminated last line 'change device "
      "name:web volume:0 minor:1'"))
      << node.log();
  // A monitor tick after the restart: had the cut line stopped web, the
  // stops would be in the log by then.
  const size_t monitors = Node::count(node.log(), "About to run ocf/ostrel/service monitor");
  ASSERT_TRUE(node.wait_log("About to run ocf/ostrel/service monitor", monitors + 1));
  EXPECT_EQ(changing_runs(node), std::vector<std::string>{});
  EXPECT_EQ(node.log().find("lost quorum"), std::string::npos);
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
}

// An agent whose meta-data never comes holds the promoter's set-up; the
// stop ends that run (and all the agent started) and completes.
TEST(Daemon, StopEndsAHangingMetaDataRun) {
  Node node;
  node.write("service.scenario", "[meta-data]\npidfile meta-data.pid\nsleep 3600000\n");
  node.start();
  ASSERT_TRUE(node.wait_file("meta-data.pid")) << node.log();
  const auto pid = zundar::testing::read_pidfile(node.dir() / "meta-data.pid", 10s);
  ASSERT_TRUE(pid);
  EXPECT_LT(node.seconds_to_stop(), 20.0);
  const bool ended = zundar::testing::process_ended(*pid, 10s);
  EXPECT_TRUE(ended);
  if (!ended) zundar::testing::kill_process(*pid);  // only if the test failed
}

// The stop during a monitor: the monitor is cut short, which is no failure
// of the service, so nothing is stopped, and no agent starts from then on.
TEST(Daemon, StopDuringAMonitorStartsNoAgent) {
  Node node;
  settled_node(node, "sleep 3600000\n");
  monitor_hangs_on_demand(node);
  node.start();
  ASSERT_TRUE(node.wait_run("service \"monitor\"")) << node.log();
  node.write("hang.state", "yes");
  ASSERT_TRUE(node.wait_file("monitor.pid", 30s)) << node.log();
  const size_t runs = node.agent_runs().size();
  EXPECT_LT(node.seconds_to_stop(), 20.0);
  std::this_thread::sleep_for(500ms);
  const auto after = node.agent_runs();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(runs), after.end()),
            std::vector<std::string>{});
  EXPECT_EQ(changing_runs(node), std::vector<std::string>{});
  const std::string stopping = log_after_stop(node);
  ASSERT_FALSE(stopping.empty()) << node.log();
  for (const char* text : {"About to run", "found not running", "Stopping resource failed",
                           "Couldn't start OCF resource"}) {
    EXPECT_EQ(stopping.find(text), std::string::npos) << text << "\n" << stopping;
  }
}

// Reloads pile up while each one waits on the version check; the stop is
// acted on at once all the same, the reloads that queued meanwhile are done
// once, and a version check whose tool hangs is ended by the stop.
TEST(Daemon, StopIsSeenAtOnceBehindAFloodOfReloads) {
  Node node;
  std::string scenario = read_file(ZUNDAR_NODE_DATA "/velkadm.scenario");
  scenario.replace(scenario.find("[--version]\n"), 12,
                   "[--version]\nif slow=hang sleep 3600000\nsleep 300\n");
  node.write("velkadm.scenario", scenario);
  node.start();
  ASSERT_TRUE(node.wait_log("service status: running", 1, 60s)) << node.log();
  for (int i = 0; i < 100; ++i) node.send("SIGHUP");
  std::this_thread::sleep_for(1s);
  const auto version_checks = [&] {
    const auto calls = node.calls();
    return Node::count(calls, "velkadm \"--version\"");
  };
  EXPECT_LT(node.seconds_to_stop(), 10.0) << node.log();
  // Start-up, its first pass, and a few reload passes: not one per request.
  EXPECT_LT(version_checks(), 10u) << node.calls();

  node.start();
  ASSERT_TRUE(node.wait_log("service status: running", 2, 60s)) << node.log();
  node.write("slow.state", "hang");
  const size_t before = version_checks();
  node.send("SIGHUP");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (version_checks() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(version_checks(), before);
  EXPECT_LT(node.seconds_to_stop(), 10.0) << node.log();
  EXPECT_TRUE(node.no_tool_left(10s, "velkadm"));
}

// A process that leaves the agent's group keeps its output open after the
// agent has ended: the run reports the agent's own success all the same.
TEST(Daemon, AProcessLeavingTheAgentsGroupDoesNotTurnSuccessIntoATimeout) {
  Node node;
  // The service agent runs the fake from a folder of its own (its calls and
  // scenario stay in the installation directory), after starting a process
  // of a new session that holds its standard streams for a minute.
  const fs::path agent = node.dir() / "ocf" / "ostrel" / "service";
  fs::create_directories(node.dir() / "real");
  fs::rename(agent, node.dir() / "real" / "service");
  zundar::testing::write_file(
      agent,
      "#!/bin/sh\n"
      "if [ \"$1\" = start ]; then setsid sh -c 'echo $$ > holder.pid; exec sleep 60' & fi\n"
      "exec \"$(dirname \"$0\")/../../real/service\" \"$@\"\n");
  fs::permissions(agent, fs::perms::owner_all, fs::perm_options::add);
  node.start();
  ASSERT_TRUE(node.wait_run("service \"start\"")) << node.log();
  EXPECT_TRUE(node.wait_log("stderr is service: web-app started\n exit code is 0", 1, 30s))
      << node.log();
  EXPECT_EQ(node.log().find("Command timed out"), std::string::npos);
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
  if (const auto pid = zundar::testing::read_pidfile(node.dir() / "holder.pid", 1s)) {
    zundar::testing::kill_process(*pid);
  }
}

namespace {

// Puts a script in place of the node's `tool` that, when its arguments are
// `args` (any when empty), first leaves a process of a session of its own
// holding the tool's output and standard error for ten minutes (the way a
// wrapper's helper or a daemon the tool starts does), then runs the tool.
// Each such process appends its id to "holders.pid"; they are ended with
// this object.
class LeavesAHolder {
 public:
  LeavesAHolder(Node& node, const std::string& tool, const std::string& args) : node_(node) {
    const fs::path path = node.dir() / tool;
    fs::create_directories(node.dir() / "real");
    fs::rename(path, node.dir() / "real" / tool);
    const std::string when = args.empty() ? "true" : "[ \"$*\" = '" + args + "' ]";
    write_file(path,
               "#!/bin/sh\n"
               "if " +
                   when +
                   "; then\n"
                   "  setsid sh -c 'echo $$ >> holders.pid; exec sleep 600' &\n"
                   "fi\n"
                   "exec \"$(dirname \"$0\")/real/" +
                   tool + "\" \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  LeavesAHolder(const LeavesAHolder&) = delete;
  LeavesAHolder& operator=(const LeavesAHolder&) = delete;
  ~LeavesAHolder() {
    std::istringstream in(read_file(node_.dir() / "holders.pid"));
    for (uint32_t pid = 0; in >> pid;) zundar::testing::kill_process(pid);
  }
  // How many holders were left so far.
  size_t left() const {
    std::istringstream in(read_file(node_.dir() / "holders.pid"));
    size_t n = 0;
    for (uint32_t pid = 0; in >> pid;) ++n;
    return n;
  }

 private:
  Node& node_;
};

}  // namespace

// `hostname` leaves a process behind that holds its output: the promoter
// takes the name the tool printed and goes on to start web's list, and the
// stop is not held either.
TEST(Daemon, NodeNameQueryLeavingAHolderDoesNotHoldThePromoter) {
  Node node;
  node.install_tool("hostname", "out node-a\n");
  LeavesAHolder holder(node, "hostname", "");
  node.start();
  ASSERT_TRUE(node.wait_run("service \"start\"")) << node.log();
  EXPECT_GT(holder.left(), 0u) << node.calls();
  EXPECT_EQ(node.log().find("Could not determine 'uname -n'"), std::string::npos) << node.log();
  EXPECT_LT(node.seconds_to_stop(), 5.0) << node.log();
}

// The same for the version check, at the start and at a reload: the start
// goes on, the reload brings its second debugger and the replay, and the
// stop is not held.
TEST(Daemon, VersionCheckLeavingAHolderDoesNotHoldTheStartOrAReload) {
  Node node;
  LeavesAHolder holder(node, "velkadm", "--version");
  node.start();
  ASSERT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  EXPECT_GT(holder.left(), 0u) << node.calls();
  const size_t checks = Node::count(node.calls(), "velkadm \"--version\"");
  node.write("zundar.toml",
             read_file(ZUNDAR_NODE_DATA "/zundar.toml") + "\n[[debugger]]\nid = \"second\"\n");
  const size_t before = Node::count(node.log(), kWebExists);
  node.send("SIGHUP");
  ASSERT_TRUE(node.wait_log("'id' is deprecated and ignored!")) << node.log();
  EXPECT_TRUE(node.wait_log(kWebExists, before + 1)) << node.log();
  EXPECT_GT(Node::count(node.calls(), "velkadm \"--version\""), checks) << node.calls();
  EXPECT_LT(node.seconds_to_stop(), 5.0) << node.log();
}

// An event tool that ends while a process it left holds its output: the
// reader sees its end all the same, flushes and starts the next one.
TEST(Daemon, EndedEventToolLeavingAHolderLeadsToFlush) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Secondary\n"
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "sleep 3600000\n");
  LeavesAHolder holder(node, "velksetup", "events2 --full --poll");
  node.start();
  ASSERT_TRUE(node.wait_log("process_events2: sending flush")) << node.log();
  EXPECT_GT(holder.left(), 0u) << node.calls();
  EXPECT_LT(node.seconds_to_stop(), 5.0) << node.log();
}

namespace {

// `hostname` answering "nodea" and leaving a process of a session of its own
// on its output (as a wrapper's helper does), which starts writing (the
// step `writes`) once the daemon has reaped the tool: after the tool's end,
// never before.
void hostname_leaving_a_writer(Node& node, const std::string& writes) {
  node.install_tool("hostname",
                    "out nodea\nleave await-parent-gone ; log holder writes ; " + writes + "\n");
}

// web Primary here with the peer nodeb, later in the preferred nodes than
// this node, whose disk becomes UpToDate `times` times once the state "go"
// is 1: each time the promoter asks for this node's name.
void primary_with_a_later_preferred_peer(Node& node, int times) {
  // Few agents, whose monitors find web running as Primary here: the
  // promoter is not kept busy between the questions.
  node.write("web-role.state", "Primary");
  node.write("snippets/web.toml",
             "[[promoter]]\n[promoter.resources.web]\n"
             "preferred-nodes = [\"nodea\", \"nodeb\"]\n");
  const std::string peer = "peer-device name:web peer-node-id:1 conn-name:nodeb volume:0 ";
  std::string events =
      "[events2 *]\n"
      "out exists resource name:web role:Primary suspended:no write-ordering:flush "
      "may_promote:no promotion_score:10102\n"
      "out exists device name:web volume:0 minor:1 disk:UpToDate client:no backing_dev:none "
      "quorum:yes size:1048576 read:0 written:0 al-writes:0 bm-writes:0 upper-pending:0 "
      "lower-pending:0 al-suspended:no blocked:no open:yes\n"
      "out exists connection name:web peer-node-id:1 conn-name:nodeb connection:Connected "
      "role:Secondary congested:no ap-in-flight:0 rs-in-flight:0\n"
      "out exists " +
      peer +
      "replication:Established peer-disk:Outdated peer-client:no resync-suspended:no "
      "received:0 sent:0 out-of-sync:0 pending:0 unacked:0\n"
      "out exists -\n"
      "await go=1\n";
  for (int i = 0; i < times; ++i) {
    events += "out change " + peer + "replication:Established peer-disk:UpToDate\n";
    events += "out change " + peer + "replication:Established peer-disk:Outdated\n";
  }
  node.write("velksetup.scenario", events + "sleep 3600000\n");
}

}  // namespace

// `hostname` answers and leaves a process writing on to its output: the
// node name is what the tool printed, so this node, first in the preferred
// nodes, keeps its services when the later peer comes up to date.
TEST(Daemon, NodeNameIsWhatHostnameWroteNotWhatItsHolderWritesAfter) {
  Node node;
  hostname_leaving_a_writer(node, "drip 20 holder line");
  primary_with_a_later_preferred_peer(node, 2);
  node.write("go.state", "1");
  node.start();
  // The second question comes once the first decision is made and logged.
  ASSERT_TRUE(node.wait_calls("\nhostname\n", 2)) << node.log();
  ASSERT_TRUE(node.wait_calls("  log holder writes\n")) << node.calls();
  const std::string log = node.log();
  EXPECT_EQ(log.find("has a new preferred node"), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not determine 'uname -n'"), std::string::npos) << log;
  EXPECT_EQ(log.find("holder line"), std::string::npos) << log;
}

// 200 tool runs, each leaving a process that writes to its output once the
// tool was reaped and holds it on: once their output is taken, the pipes
// they hold cost the daemon no thread. (A shell script for `hostname`: 200
// starts of the fake would take minutes on a busy machine.)
TEST(Daemon, ProcessesLeftWritingByToolsCostNoThreads) {
  Node node;
  write_file(node.dir() / "hostname",
             "#!/bin/sh\n"
             "echo nodea\n"
             "setsid sh -c 'echo $$ >> holders.pid; : > left.'$$'\n"
             "  while kill -0 '$$' 2>/dev/null; do :; done\n"
             "  echo holder line\n"
             "  exec sleep 600' &\n"
             "# Ended only once the holder has left its group, which ends with it.\n"
             "while [ ! -e left.$$ ]; do :; done\n"
             "rm left.$$\n");
  fs::permissions(node.dir() / "hostname", fs::perms::owner_all, fs::perm_options::add);
  constexpr int kRuns = 200;
  primary_with_a_later_preferred_peer(node, kRuns);
  node.start();
  ASSERT_TRUE(node.wait_log("service status: running")) << node.log();
  ASSERT_TRUE(node.wait_log(kWebExists)) << node.log();
  const size_t before = node.threads();
  node.write("go.state", "1");
  const auto holders = [&] { return Node::count(read_file(node.dir() / "holders.pid"), "\n"); };
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (holders() < kRuns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(holders(), static_cast<size_t>(kRuns));
  // The reader threads of the last runs end a moment after their output
  // was taken; with a thread per process left, the count stays far above.
  size_t now = node.threads();
  while (now > before + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = node.threads();
  }
  std::cout << "threads: " << before << " before, " << now << " after " << holders()
            << " runs leaving a writer\n";
  EXPECT_LE(now, before + 8);
  EXPECT_EQ(Node::count(node.log(), "has a new preferred node"), 0u);
  node.kill_daemon();
  std::istringstream in(read_file(node.dir() / "holders.pid"));
  for (uint32_t pid = 0; in >> pid;) zundar::testing::kill_process(pid);
}

// An event tool that ends and leaves a process writing lines as fast as
// the pipe takes them: the run ends with the tool, no line of that process
// is read, and the next tool starts while the process writes on.
TEST(Daemon, EventToolLeavingAFastWriterIsRestartedWithoutReadingIt) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Secondary\n"
             "spawn-away holder\n"
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "sleep 3600000\n");
  node.install_tool("holder",
                    "pidfile holder.pid\nawait-parent-gone\nlog holder writes\n"
                    "drip 0 holder line\n");
  node.start();
  ASSERT_TRUE(node.wait_calls("velksetup \"events2\"", 2)) << node.log();
  ASSERT_TRUE(node.wait_calls("  log holder writes\n"));
  const auto holder = zundar::testing::read_pidfile(node.dir() / "holder.pid", 10s);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(zundar::testing::process_ended(*holder, 0ms));
  ASSERT_TRUE(node.wait_log("process_events2: sending flush")) << node.log();
  EXPECT_EQ(node.log().find("holder line"), std::string::npos);
  EXPECT_LT(node.seconds_to_stop(), 5.0) << node.log();
}

// The event tool leads a group of its own: what it starts in that group
// ends with it, at its end and at the daemon's stop.
TEST(Daemon, WhatTheEventToolStartsEndsWithIt) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Secondary\n"
             "spawn helper\n"
             "await helper.pid\n"
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "sleep 3600000\n");
  node.install_tool("helper", "pidfile helper.pid\nsleep 3600000\n");
  node.start();
  ASSERT_TRUE(node.wait_log("process_events2: sending flush")) << node.log();
  const auto helper = zundar::testing::read_pidfile(node.dir() / "helper.pid", 10s);
  ASSERT_TRUE(helper);
  const bool ended = zundar::testing::process_ended(*helper, 30s);
  EXPECT_TRUE(ended);
  if (!ended) zundar::testing::kill_process(*helper);
}

// A promoter whose agent list cannot be built (one that a reload brought)
// ends at once; it says so, with the entry, rather than leaving the node
// unwatched without a word. The daemon does not start with such an entry.
TEST(Daemon, PromoterThatCannotBuildItsListSaysWhy) {
  Node node;
  node.start();
  ASSERT_TRUE(node.wait_log("service status: running")) << node.log();
  node.write("snippets/web.toml",
             "[[promoter]]\n[promoter.resources.web]\nstart = [\"ocf:ostrel:service\"]\n");
  node.send("SIGHUP");
  EXPECT_TRUE(
      node.wait_log("ERROR [zundar::plugin] Promoter plugin ended with error: Malformed "
                    "OCF string: ocf:ostrel:service"))
      << node.log();
  node.kill_daemon();

  node.start();
  EXPECT_TRUE(node.wait_exit());
  const std::string err = node.stderr_log();
  EXPECT_NE(err.find("main exited with error The start list of the promoter resource 'web' "
                     "holds an entry that the agent runner refuses\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Malformed OCF string: ocf:ostrel:service"), std::string::npos) << err;
}

// The tool ends while a monitor hangs: the flush that follows stops the
// promoter, which waits for that monitor. A stop asked for then must not
// wait for the monitor's limit: it ends the run, and nothing is started.
TEST(Daemon, StopDuringAFlushThatWaitsForAMonitor) {
  Node node;
  settled_node(node, "await flush=yes\n");
  monitor_hangs_on_demand(node);
  node.start();
  ASSERT_TRUE(node.wait_run("service \"monitor\"")) << node.log();
  node.write("hang.state", "yes");
  ASSERT_TRUE(node.wait_file("monitor.pid", 30s)) << node.log();
  const auto pid = zundar::testing::read_pidfile(node.dir() / "monitor.pid", 10s);
  ASSERT_TRUE(pid);
  node.write("flush.state", "yes");
  ASSERT_TRUE(node.wait_log("process_events2: sending flush")) << node.log();
  std::this_thread::sleep_for(500ms);  // the main thread waits for the promoter
  const size_t runs = node.agent_runs().size();
  EXPECT_LT(node.seconds_to_stop(), 20.0);
  const bool ended = zundar::testing::process_ended(*pid, 10s);
  EXPECT_TRUE(ended);
  if (!ended) zundar::testing::kill_process(*pid);  // only if the test failed
  std::this_thread::sleep_for(500ms);
  const auto after = node.agent_runs();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(runs), after.end()),
            std::vector<std::string>{});
  EXPECT_EQ(changing_runs(node), std::vector<std::string>{});
}

namespace {

// A node whose tool prints a dump of `resources` resources (one device each)
// at once, and a handler rule that matches every resource and device
// update: thousands of handler runs queue up behind the first ones.
void node_with_a_queued_dump(Node& node, int resources) {
  std::string dump;
  for (int i = 0; i < resources; ++i) {
    const std::string name = "r" + std::to_string(i);
    dump += "exists resource name:" + name +
            " role:Secondary suspended:no may_promote:no promotion_score:0\n"
            "exists device name:" +
            name + " volume:0 minor:" + std::to_string(i + 10) +
            " disk:UpToDate client:no quorum:yes size:1048576\n";
  }
  node.write("dump.txt", dump);
  node.write("velksetup.scenario",
             "[events2 * #1]\ncat dump.txt\nsleep 3600000\n[events2 *]\nsleep 3600000\n");
  node.write("zundar.toml", read_file(ZUNDAR_NODE_DATA "/zundar.toml") +
                                "\n[[umh]]\n"
                                "[[umh.resource]]\nname = \"every-resource\"\ncommand = 'exit 0'\n"
                                "[[umh.device]]\nname = \"every-device\"\ncommand = 'exit 0'\n");
}

}  // namespace

// The stop comes while thousands of handler runs wait in the handler
// plugin's queue and the promoter is busy: none of them starts after it
// (but a run a plugin had already decided on), the plugin says how many it
// left, and the stop takes the orderly path
// (no plugin's departure turns it into an error).
TEST(Daemon, StopWithAQueuedDumpStartsNoHandlerAndEndsInOrder) {
  Node node;
  node_with_a_queued_dump(node, 3000);
  node.start();
  ASSERT_TRUE(node.wait_log("spawn_command: starting handler 'exit 0'", 20, 60s)) << node.log();
  const double seconds = node.seconds_to_stop();
  std::cout << "stopped " << seconds << " s after SIGTERM\n";
  const std::string log = node.log();
  const std::string stopping = log_after_stop(node);
  ASSERT_FALSE(stopping.empty()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // A handler plugin that looked at the stop just before it came may still
  // start the one run it had decided on: at most one a plugin (the node's
  // own and the one of the dump), of thousands queued.
  const size_t plugins = 2;
  EXPECT_GE(Node::count(log, " handler runs not started"), 1u);
  EXPECT_LE(Node::count(stopping, "spawn_command: starting handler"), plugins)
      << stopping.substr(0, 2000);
  EXPECT_NE(log.find("INFO [zundar::plugin::umh] run: the daemon is stopping: "),
            std::string::npos);
  EXPECT_NE(stopping.find("service status: stopped"), std::string::npos);
  for (const char* text : {"core did not exit successfully", "disconnected channel",
                           "main exited with error", "plugin ended with error"}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text;
  }
}

// A line without end from the tool: the daemon drops it once it passes
// 1 MiB, says so, and takes the next line from the same run of the tool.
TEST(Daemon, OverlongEventLineIsDroppedAndTheToolReadOn) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "outn change device name:web \nfill 4000000\nout \\n\n"
             "out exists resource name:after role:Secondary\n"
             "sleep 3600000\n");
  node.start();
  // Generous: the daemon's start and 4 MB through the pipe, slow on a busy
  // machine.
  ASSERT_TRUE(node.wait_log("resource_name: \"after\"", 1, 60s)) << node.log();
  EXPECT_TRUE(
      node.wait_log("WARN [zundar::events] process_events2: dropping line longer than "
                    "1048576 bytes 'change device name:web xxx"));
  EXPECT_EQ(node.log().find("process_events2: sending flush"), std::string::npos);
  EXPECT_EQ(Node::count(node.calls(), "velksetup \"events2\""), 1u);
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
}

// The tool dies just before a stop: the stop ends the reader's pause, and
// no new run of the tool starts after it (no Flush sent after the stop
// began). The stop comes late in the 2-second pause, where a reader that
// slept it out would start the tool while the daemon was still stopping.
TEST(Daemon, ToolDyingJustBeforeAStopIsNotStartedAgain) {
  Node node;
  node.write("velksetup.scenario",
             "[events2 * #1]\n"
             "out exists resource name:web role:Secondary\n"
             "[events2 *]\n"
             "out exists resource name:web role:Secondary\n"
             "sleep 3600000\n");
  node.start();
  ASSERT_TRUE(node.wait_log("WARN [zundar::events] process_events2: exit")) << node.log();
  // Positions the stop in the pause; whenever it comes, nothing may start
  // after it.
  std::this_thread::sleep_for(1300ms);
  EXPECT_LT(node.seconds_to_stop(), 10.0);
  const std::string stopping = log_after_stop(node);
  ASSERT_FALSE(stopping.empty()) << node.log();
  EXPECT_EQ(stopping.find("process_events2: sending flush"), std::string::npos) << stopping;
  EXPECT_EQ(stopping.find("events2_loop: starting process_events2 loop"), std::string::npos)
      << stopping;
  EXPECT_TRUE(node.no_tool_left());
}

// Without the event tool the node sees no event: the daemon says so at warn
// level, naming the program and where it was sought, and at info once the
// tool is there again and read.
TEST(Daemon, MissingEventToolIsWarnedAboutUntilItStarts) {
  Node node;
  fs::remove(node.dir() / "velksetup");
  // Only the system's programs besides the node's own: the test programs'
  // folder holds a velksetup too.
  node.path_rest = "/usr/bin:/bin";
  node.start();
  const std::string warning =
      "WARN [zundar::events] events2_loop: the event tool cannot be started, no events are read "
      "until it can (trying again every 2 s): events: process_events2: could not spawn "
      "'velksetup events2 --full --poll': cannot start 'velksetup' (searched PATH " +
      node.dir().string() + ":/usr/bin:/bin): No such file or directory (os error 2)";
  ASSERT_TRUE(node.wait_log(warning)) << node.log();
  fs::copy_file(fs::path(zundar::testing::exe_dir()) / "velksetup", node.dir() / "velksetup");
  EXPECT_TRUE(
      node.wait_log("INFO [zundar::events] events2_loop: the event tool started again after "))
      << node.log();
  EXPECT_TRUE(node.wait_log("promotion_score: 10102")) << node.log();
  EXPECT_EQ(Node::count(node.log(), "the event tool cannot be started"), 1u);
  node.signal_term();
  EXPECT_EQ(node.wait_exit(), 0);
}
