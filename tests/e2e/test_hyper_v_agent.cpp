// The built agent program as the Hyper-V agent, with the fake powershell.exe
// and hostname beside it (Windows looks in the program's own directory
// before its system directory, which holds a hostname of its own), and the
// state file shared by processes running at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "agent_program.hpp"
#include "agents/hyper_v_state.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::ScopedEnv;
using zundar::testing::write_file;

namespace {

using zundar::testing::kExe;
using zundar::testing::Result;

#ifdef _WIN32
constexpr int kWorkerRounds = 100;
#else
constexpr int kWorkerRounds = 60;
#endif

constexpr const char* kGuid = "5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";

// The tools beside the agent come first (Linux searches PATH only).
class HyperVProgram : public zundar::testing::AgentProgramTest {
 protected:
  HyperVProgram() : AgentProgramTest(Tools::BesideAgents) {
    fs::create_directories(meta_);
    install_agent("hyper-v");
    // PowerShell is "powershell.exe" on every platform.
    for (const std::string& tool :
         {std::string("powershell.exe"), "hostname" + std::string(kExe)}) {
      install_tool(tool);
    }
    fakes_.scenario("hostname", "out node-b\r\n");
  }

  zundar::platform::Command command(const std::string& action,
                                    std::vector<std::pair<std::string, std::string>> env = {},
                                    const std::string& name = "vm1") const {
    zundar::platform::Command cmd;
    cmd.program = (bin_ / (std::string("hyper-v") + kExe)).string();
    cmd.args = {action};
    cmd.env = {{"OCF_RESKEY_name", name},
               {"OCF_RESKEY_metadata_path", meta_.string()},
               {"OCF_RESKEY_vhd_path", "D:\\disks"}};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.std_in = zundar::platform::Stdio::Null;
    return cmd;
  }

  Result run(const std::string& action,
             std::vector<std::pair<std::string, std::string>> env = {}) const {
    return run_command(command(action, std::move(env)));
  }

  // A machine in the given state, running under kGuid.
  void machine(const std::string& state) const {
    fakes_.scenario(
        "powershell",
        "[-command *format-list state]\n" +
            (state == "NotFound" ? "exit 1\n" : "out \\r\\nState : " + state + "\\r\n") +
            "[-command *foreach*]\nout " + kGuid + " " + state + "\\r\n");
  }

  std::string state_path() const { return kolvar::vm_state_path(meta_.string()); }

  void expect_only_state_and_lock() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(meta_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"vm-state.json", "vm-state.json.lock"}));
  }

  kolvar::AllVMs state() const {
    std::string error;
    auto v = kolvar::parse_vm_state(read_file(state_path()), error);
    EXPECT_TRUE(v) << error;
    return v.value_or(kolvar::AllVMs{});
  }

  fs::path meta_ = dir_.path() / "shared meta";
  ScopedEnv no_node_{"OCF_RESKEY_node", std::nullopt};
  ScopedEnv no_lost_node_{"OCF_RESKEY_lost_node", std::nullopt};
};

TEST_F(HyperVProgram, MetaDataDescribeAndDefaults) {
  Result meta = run("meta-data");
  EXPECT_EQ(meta.code, 0);
  EXPECT_EQ(meta.err, "");
  EXPECT_EQ(meta.out, read_file(fs::path(KOLVAR_DATA) / "hyper-v.xml"));

  EXPECT_EQ(run("describe").out, "Managing Hyper-V VM vm1");
  EXPECT_EQ(run("describe", {{"CLICOLOR_FORCE", "1"}}).out,
            "Managing Hyper-V VM \x1b[34mvm1\x1b[0m");

  for (const char* action : {"promote", "demote", "mask", "unmask"}) {
    Result r = run(action);
    EXPECT_EQ(r.code, 3) << action;
    EXPECT_NE(r.err.find(std::string(action) + " is not implemented for this resource agent"),
              std::string::npos);
  }
  // Every action needs the three required keys.
  auto cmd = command("meta-data");
  cmd.env = {{"OCF_RESKEY_name", "vm1"}, {"OCF_RESKEY_metadata_path", meta_.string()}};
  auto o = zundar::platform::run_output(cmd);
  EXPECT_EQ(o.status.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("missing value for field vhd_path"), std::string::npos) << o.err;
  // None of that asked any tool or made the state file.
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(HyperVProgram, RecordsOfARunningMachine) {
  machine("Running");
  // A first start on a fresh directory: nothing to remove, no wait, the
  // machine is registered.
  Result start = run("start");
  EXPECT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.err, "");
  const std::string text = read_file(state_path());
  static const std::regex form(std::string(R"(\{"vms":\{"vm1":\{"guid":")") + kGuid +
                               R"(","node":"node-b","lost":false,"timestamp":"\d{4}-\d\d-\d\dT)"
                               R"(\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z"\}\}\})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  std::vector<std::string> programs;
  for (const auto& c : fakes_.calls()) programs.push_back(c.substr(0, c.find(' ')));
  // Eight state queries, the GUID query, hostname.
  std::vector<std::string> expected(9, "powershell");
  expected.push_back("hostname");
  EXPECT_EQ(programs, expected);

  // node-lost names the node in other letter case: marked.
  EXPECT_EQ(run("node-lost", {{"OCF_RESKEY_lost_node", "NODE-B"}}).code, 0);
  EXPECT_TRUE(state().vms.at("vm1").lost);
  // monitor and status refresh the record.
  EXPECT_EQ(run("status").code, 0);
  EXPECT_FALSE(state().vms.at("vm1").lost);
  machine("Paused");
  EXPECT_EQ(run("monitor").code, 7);
}

TEST_F(HyperVProgram, ActionsThatNeedNoWait) {
  machine("Off");
  EXPECT_EQ(run("stop").code, 0);
  EXPECT_EQ(fakes_.calls().size(), 1u);  // the state query alone
  machine("NotFound");
  EXPECT_EQ(run("migrate_to", {{"OCF_RESKEY_node", "node-c"}}).code, 0);
  EXPECT_EQ(run("stop").code, 0);
  EXPECT_EQ(fakes_.calls().size(), 3u);
  EXPECT_EQ(run("node-lost").code, 0);  // no lost node: nothing at all
  EXPECT_EQ(fakes_.calls().size(), 3u);
}

// Start succeeds only with the machine running at its end, stop only with
// it paused, saved, off or not here; otherwise each fails with exit code 1
// naming the state, and the next monitor agrees.
TEST_F(HyperVProgram, StartAndStopThatDoNotReachTheirStateFail) {
  auto steps = [&](const std::vector<std::string>& calls) {
    std::vector<std::string> scripts;
    for (const auto& c : calls) {
      if (c.find("format-list state") != std::string::npos) {
        scripts.push_back("query");
      } else if (c.rfind("powershell ", 0) == 0) {
        for (const char* verb : {"suspend-vm", "start-vm", "import-vm", "remove-vm", "stop-vm"}) {
          if (c.find(verb) != std::string::npos) scripts.push_back(verb);
        }
      }
    }
    return scripts;
  };
  // Suspended: paused at the next query.
  fakes_.scenario("powershell",
                  "[-command *format-list state #1]\nout State : Running\n"
                  "[-command *format-list state]\nout State : Paused\n");
  Result r = run("stop");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(steps(calls()), (std::vector<std::string>{"query", "suspend-vm", "query"}));

  // On its way up: nothing to suspend, and it would run here.
  fs::remove(fakes_.dir().path() / "calls.log");
  machine("Starting");
  r = run("stop");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("OCF Result is OcfErrGeneric msg is VM vm1 did not stop, its state is "
                       "Starting\n    Returning OcfErrGeneric"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(steps(calls()), std::vector<std::string>{"query"});

  // Off, and still off after the start script.
  fs::remove(fakes_.dir().path() / "calls.log");
  machine("Off");
  r = run("start");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("OCF Result is OcfErrGeneric msg is VM vm1 did not start, its state is "
                       "Off\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(steps(calls()).back(), "query");
  EXPECT_EQ(steps(calls()).end()[-2], "start-vm");
  EXPECT_EQ(run("monitor").code, 7);

  // Its node lost, the machine never shows up, not even once imported: the
  // nine queries of the shortened wait, the import, and a failure.
  write_file(state_path(),
             std::string(R"({"vms":{"vm1":{"guid":")") + kGuid +
                 R"(","node":"node-a","lost":true,"timestamp":"2026-01-02T03:04:05Z"}}})");
  fs::remove(fakes_.dir().path() / "calls.log");
  machine("NotFound");
  r = run("start");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("msg is VM vm1 did not start, its state is NotFound\n"), std::string::npos)
      << r.err;
  const std::vector<std::string> scripts = steps(calls());
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "import-vm"), 1);
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "start-vm"), 0);
  EXPECT_EQ(run("monitor").code, 7);
}

// A machine that still runs when the wait for "Paused" is over: the stop
// fails (after the 59 queries the wait takes), and it is never powered off.
TEST_F(HyperVProgram, StopOfAMachineThatKeepsRunningFails) {
  machine("Running");
  const Result r = run("stop");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("OCF Result is OcfErrGeneric msg is VM vm1 did not stop, its state is "
                       "Running\n"),
            std::string::npos)
      << r.err;
  int queries = 0;
  for (const auto& c : calls()) {
    if (c.find("format-list state") != std::string::npos) ++queries;
    EXPECT_EQ(c.find("stop-vm"), std::string::npos) << c;
  }
  EXPECT_EQ(queries, 61);  // before the suspend, the wait's 59, and the last
  EXPECT_EQ(run("monitor").code, 0);
}

TEST_F(HyperVProgram, UnreadableStateFile) {
  machine("Running");
  write_file(state_path(), "{}");
  // The machine runs: monitor says so, though the record cannot be kept.
  EXPECT_EQ(run("monitor").code, 0);
  EXPECT_EQ(read_file(state_path()), "{}");
  Result lost = run("node-lost", {{"OCF_RESKEY_lost_node", "node-b"}});
  EXPECT_EQ(lost.code, 2);
  EXPECT_NE(lost.err.find("OCF Result is OcfErrArgs msg is Could not parse {} as JSON, error is "
                          "missing field `vms`"),
            std::string::npos)
      << lost.err;
  EXPECT_EQ(read_file(state_path()), "{}");
}

// Content that is not text is treated as content that is not JSON: every
// operation fails (or, where the agent ignores the record, goes on without
// it) exactly as for "{}", and the bytes stay as they were. Resetting would
// throw away every machine's record and lost flag.
TEST_F(HyperVProgram, StateFileThatIsNotText) {
  const std::string record = std::string(R"({"guid":")") + kGuid +
                             R"(","node":"node-a","lost":true,"timestamp":"2026-01-02T03:04:05Z"})";
  std::string utf16 = "\xff\xfe";
  for (char c : R"({"vms":{"vm1":)" + record + "}}") utf16 += std::string{c, '\0'};
  const std::string contents[] = {
      "{}",
      // Another machine's node name written in Latin-1 (é as 0xE9).
      R"({"vms":{"vm1":)" + record + R"(,"vm2":{"guid":")" + kGuid +
          "\",\"node\":\"n\xe9ud\",\"lost\":false,\"timestamp\":\"2026-01-02T03:04:05Z\"}}}",
      utf16,
  };
  for (const std::string& content : contents) {
    const std::string what = zundar::utf8::lossy(content.substr(0, 30));
    write_file(state_path(), content);
    machine("Running");
    EXPECT_EQ(run("monitor").code, 0) << what;
    EXPECT_EQ(read_file(state_path()), content) << what;
    Result lost = run("node-lost", {{"OCF_RESKEY_lost_node", "node-a"}});
    EXPECT_EQ(lost.code, 2) << what;
    EXPECT_NE(lost.err.find("OCF Result is OcfErrArgs msg is Could not parse "), std::string::npos)
        << lost.err;
    EXPECT_EQ(read_file(state_path()), content) << what;
  }
}

// Processes running at the same time, each with a record of its own to add,
// on a directory without a state file: whoever comes second waits for the
// lock and reads the first one's record before writing.
TEST_F(HyperVProgram, TwoAgentsRegisterAtOnce) {
  machine("Running");
  for (int round = 0; round < 3; ++round) {
    fs::remove(state_path());
    auto a = zundar::platform::Child::spawn(command("monitor", {}, "vm-a"));
    auto b = zundar::platform::Child::spawn(command("monitor", {}, "vm-b"));
    EXPECT_EQ(a.wait().code, 0);
    EXPECT_EQ(b.wait().code, 0);
    const kolvar::AllVMs v = state();
    EXPECT_EQ(v.vms.size(), 2u) << read_file(state_path());
    EXPECT_EQ(v.vms.count("vm-a"), 1u);
    EXPECT_EQ(v.vms.count("vm-b"), 1u);
  }
}

TEST_F(HyperVProgram, ConcurrentRewritesLoseNoRecord) {
  auto worker = [&](const std::string& prefix) {
    zundar::platform::Command cmd;
    cmd.program = zundar::testing::Fakes::program_path("vm_state_worker");
    cmd.args = {meta_.string(), prefix, std::to_string(kWorkerRounds)};
    cmd.std_in = zundar::platform::Stdio::Null;
    cmd.std_err = zundar::platform::Stdio::Pipe;
    return zundar::platform::Child::spawn(cmd);
  };
  auto a = worker("a");
  auto b = worker("b");
  const auto out_a = zundar::platform::wait_with_output(a);
  const auto out_b = zundar::platform::wait_with_output(b);
  // A worker that met a half-written file says so and fails.
  EXPECT_EQ(out_a.status.code, 0) << out_a.err;
  EXPECT_EQ(out_b.status.code, 0) << out_b.err;
  const kolvar::AllVMs v = state();
  EXPECT_EQ(v.vms.size(), 2u * kWorkerRounds);
  for (int i = 0; i < kWorkerRounds; ++i) {
    for (const char* p : {"a-", "b-"}) {
      EXPECT_EQ(v.vms.count(p + std::to_string(i)), 1u) << p << i;
    }
  }
  // Nothing but the state file and its lock file is left in the directory.
  expect_only_state_and_lock();
}

// A write that stops part-way, by a kill or a failure, after each of its
// steps: the state file holds the old records or the new ones, never a mix
// or a part, and the next write goes through and leaves no temporary file.
TEST_F(HyperVProgram, WriteStoppedAtEveryStepKeepsTheFileWhole) {
  auto worker = [&](const std::string& prefix, int rounds, std::vector<std::string> stop = {}) {
    zundar::platform::Command cmd;
    cmd.program = zundar::testing::Fakes::program_path("vm_state_worker");
    cmd.args = {meta_.string(), prefix, std::to_string(rounds)};
    cmd.args.insert(cmd.args.end(), stop.begin(), stop.end());
    cmd.std_in = zundar::platform::Stdio::Null;
    return run_command(cmd);
  };
  const int kReplaced = static_cast<int>(kolvar::WriteStep::Replaced);
  for (const bool fail : {false, true}) {
    for (int step = 0; step <= kReplaced; ++step) {
      // Every step before the replacement fails the same way; two stand
      // for them (a failure after the replacement is none of the write).
      if (fail && step != static_cast<int>(kolvar::WriteStep::HalfWritten) &&
          step != static_cast<int>(kolvar::WriteStep::Closed)) {
        continue;
      }
      SCOPED_TRACE((fail ? "failing at step " : "killed at step ") + std::to_string(step));
      fs::remove(state_path());
      ASSERT_EQ(worker("a", 3).code, 0);
      std::vector<std::string> stop = {std::to_string(step)};
      if (fail) stop.push_back("fail");
      const Result r = worker("b", 2, stop);
      if (fail) {
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("OCF Result is OcfErrArgs msg is Could not write JSON "),
                  std::string::npos)
            << r.err;
        // The state file named, then the temporary file the write failed in.
        EXPECT_NE(r.err.find("} to file " + state_path() +
                             " error is no space left on the disk in temporary file "),
                  std::string::npos)
            << r.err;
        // The temporary file went with the failure.
        expect_only_state_and_lock();
      } else {
        EXPECT_EQ(r.code, 9);
      }
      kolvar::AllVMs v = state();
      // b-0 went through; b-1 only once the file was replaced.
      const bool replaced = !fail && step == kReplaced;
      EXPECT_EQ(v.vms.size(), replaced ? 5u : 4u) << read_file(state_path());
      for (const char* name : {"a-0", "a-1", "a-2", "b-0"}) EXPECT_EQ(v.vms.count(name), 1u);
      EXPECT_EQ(v.vms.count("b-1"), replaced ? 1u : 0u);
      // The next write goes through and keeps them all.
      ASSERT_EQ(worker("c", 1).code, 0);
      v = state();
      EXPECT_EQ(v.vms.size(), replaced ? 6u : 5u);
      EXPECT_EQ(v.vms.count("c-0"), 1u);
      expect_only_state_and_lock();
    }
  }
}

// Many agents register their machines at once, several times over: every
// record is kept, and nothing is left beside the state file but its lock.
TEST_F(HyperVProgram, ManyMonitorsAtOnce) {
#ifdef _WIN32
  constexpr int kAgents = 6;
#else
  constexpr int kAgents = 10;
#endif
  machine("Running");
  for (int round = 0; round < 2; ++round) {
    std::vector<zundar::platform::Child> agents;
    for (int i = 0; i < kAgents; ++i) {
      agents.push_back(zundar::platform::Child::spawn(
          command("monitor", {}, "vm-" + std::to_string(round) + "-" + std::to_string(i))));
    }
    for (auto& a : agents) EXPECT_EQ(a.wait().code, 0);
  }
  const kolvar::AllVMs v = state();
  EXPECT_EQ(v.vms.size(), 2u * kAgents) << read_file(state_path());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kAgents; ++i) {
      EXPECT_EQ(v.vms.count("vm-" + std::to_string(round) + "-" + std::to_string(i)), 1u);
    }
  }
  expect_only_state_and_lock();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Makes the link or skips the test: Windows asks for a right (or developer
// mode) to make one, and Wine 8 makes none at all.
#define MAKE_LINK(target, link)                                                     \
  do {                                                                              \
    std::error_code link_ec_;                                                       \
    fs::create_symlink(target, link, link_ec_);                                     \
    if (link_ec_) GTEST_SKIP() << "no symbolic links here: " << link_ec_.message(); \
  } while (0)

// Two nodes, each with a metadata folder of its own whose "vm-state.json" is
// a link to one file on a share: the agents of both lock that one file's
// lock, beside it, and no record is lost; the links stay links.
TEST_F(HyperVProgram, TwoNodesThroughLinksToOneFile) {
  const fs::path share = dir_.path() / "share";
  fs::create_directories(share);
  const fs::path shared = share / "vm-state.json";
  write_file(shared, R"({"vms":{}})");
  const fs::path nodes[] = {dir_.path() / "node a", dir_.path() / "node b"};
  for (const fs::path& n : nodes) {
    fs::create_directories(n);
    MAKE_LINK(shared, n / "vm-state.json");
  }
  // A worker's rounds, the last one stopped at `stop` when given.
  auto worker = [&](const fs::path& meta, const std::string& prefix,
                    std::optional<kolvar::WriteStep> stop = std::nullopt) {
    zundar::platform::Command cmd;
    cmd.program = zundar::testing::Fakes::program_path("vm_state_worker");
    cmd.args = {meta.string(), prefix, std::to_string(kWorkerRounds / 2)};
    if (stop) cmd.args.push_back(std::to_string(static_cast<int>(*stop)));
    cmd.std_in = zundar::platform::Stdio::Null;
    cmd.std_err = zundar::platform::Stdio::Pipe;
    return zundar::platform::Child::spawn(cmd);
  };
  std::vector<zundar::platform::Child> workers;
  std::vector<std::string> prefixes;
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; n < 2; ++n) {
      prefixes.push_back("n" + std::to_string(n) + "w" + std::to_string(i));
      workers.push_back(worker(nodes[n], prefixes.back()));
    }
  }
  // Monitors of both nodes at the same time, each of its own machine.
  machine("Running");
  std::vector<zundar::platform::Child> monitors;
  for (int i = 0; i < 4; ++i) {
    auto cmd = command("monitor", {}, "vm-" + std::to_string(i));
    cmd.env[1].second = nodes[i % 2].string();
    monitors.push_back(zundar::platform::Child::spawn(cmd));
  }
  for (auto& w : workers) {
    const auto out = zundar::platform::wait_with_output(w);
    EXPECT_EQ(out.status.code, 0) << out.err;
  }
  for (auto& m : monitors) EXPECT_EQ(m.wait().code, 0);
  std::string error;
  const auto v = kolvar::parse_vm_state(read_file(shared), error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->vms.size(), prefixes.size() * (kWorkerRounds / 2) + 4);
  for (const std::string& p : prefixes) {
    for (int i = 0; i < kWorkerRounds / 2; ++i) {
      EXPECT_EQ(v->vms.count(p + "-" + std::to_string(i)), 1u) << p << "-" << i;
    }
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v->vms.count("vm-" + std::to_string(i)), 1u) << i;

  // A writer of one node killed half-way leaves its temporary file beside the
  // shared file; the other node's next write takes it over.
  auto killed = worker(nodes[0], "killed", kolvar::WriteStep::HalfWritten);
  EXPECT_EQ(zundar::platform::wait_with_output(killed).status.code, 9);
  EXPECT_EQ(names_in(share).size(), 3u);
  auto next = worker(nodes[1], "next");
  const auto next_out = zundar::platform::wait_with_output(next);
  EXPECT_EQ(next_out.status.code, 0) << next_out.err;
  const auto after = kolvar::parse_vm_state(read_file(shared), error);
  ASSERT_TRUE(after) << error;
  // The killed worker's rounds but its last, and all of the next one's.
  EXPECT_EQ(after->vms.size(), v->vms.size() + kWorkerRounds - 1);
  EXPECT_EQ(after->vms.count("killed-" + std::to_string(kWorkerRounds / 2 - 1)), 0u);
  for (const fs::path& n : nodes) {
    EXPECT_TRUE(fs::is_symlink(n / "vm-state.json"));
    EXPECT_EQ(names_in(n), std::set<std::string>{"vm-state.json"});
  }
  EXPECT_EQ(names_in(share), (std::set<std::string>{"vm-state.json", "vm-state.json.lock"}));
}

// The share that the state file's link leads to is away for a moment: the
// operations whose result counts fail, naming the link and its target; start
// and monitor go on and say why the record was not kept. Nothing replaces
// the link and nothing is made in the target's place, so once the share is
// back every node writes the shared file again.
TEST_F(HyperVProgram, ShareAwayForAMoment) {
  const fs::path share = dir_.path() / "share";
  const fs::path gone = dir_.path() / "share taken away";
  fs::create_directories(share);
  const fs::path shared = share / "vm-state.json";
  kolvar::AllVMs before;
  before.vms["vm1"] = kolvar::VMState{kGuid, "node-a", false, {}};
  write_file(shared, kolvar::render_vm_state(before));
  MAKE_LINK(shared, state_path());
  fs::rename(share, gone);

  const std::string unreachable =
      state_path() + " is a link to " + shared.string() + ", which cannot be reached: ";
  const Result lost = run("node-lost", {{"OCF_RESKEY_lost_node", "node-a"}});
  EXPECT_EQ(lost.code, 2);
  EXPECT_NE(lost.err.find("OCF Result is OcfErrArgs msg is Could not open file " + state_path() +
                          " for writing, error is " + unreachable),
            std::string::npos)
      << lost.err;
  machine("Running");
  for (const char* action : {"monitor", "start"}) {
    const Result r = run(action, {{"OCF_RESKEY_loglevel", "warn"}});
    EXPECT_EQ(r.code, 0) << action << ": " << r.err;
    EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("couldn't register VM vm1 in the state file: Could not open file " +
                         state_path() + " for writing, error is " + unreachable),
              std::string::npos)
        << action << ": " << r.err;
  }
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_FALSE(fs::exists(share));
  EXPECT_EQ(names_in(meta_), std::set<std::string>{"vm-state.json"});

  // Back: node-lost marks the shared record, and monitor refreshes it.
  fs::rename(gone, share);
  machine("Off");
  EXPECT_EQ(run("node-lost", {{"OCF_RESKEY_lost_node", "node-a"}}).code, 0);
  EXPECT_TRUE(state().vms.at("vm1").lost);
  machine("Running");
  const Result monitor = run("monitor", {{"OCF_RESKEY_loglevel", "warn"}});
  EXPECT_EQ(monitor.code, 0);
  EXPECT_EQ(monitor.err, "");
  EXPECT_EQ(state().vms.at("vm1").node, "node-b");
  EXPECT_FALSE(state().vms.at("vm1").lost);
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_EQ(names_in(meta_), std::set<std::string>{"vm-state.json"});
  EXPECT_EQ(names_in(share), (std::set<std::string>{"vm-state.json", "vm-state.json.lock"}));
}

// A record that monitor or start cannot keep does not fail them, and is
// never silent: the cause is logged at warn level on standard error (which
// the log filter shows from "warn" on).
TEST_F(HyperVProgram, FailedRegisterIsLogged) {
  machine("Running");
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string cause;
  } cases[] = {
      {"lock file that cannot be opened",
       [&] { fs::create_directories(kolvar::vm_state_path(meta_.string()) + ".lock"); },
       "Could not open file " + state_path() + ".lock for writing, error is "},
      {"state file that is no JSON", [&] { write_file(state_path(), "{}"); },
       "error is OCF Result is OcfErrArgs msg is Could not parse {} as JSON, error is missing "
       "field `vms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(meta_);
    fs::create_directories(meta_);
    c.setup();
    for (const char* action : {"monitor", "start"}) {
      const Result r = run(action, {{"OCF_RESKEY_loglevel", "warn"}});
      EXPECT_EQ(r.code, 0) << action << ": " << r.err;
      EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("kolvar::hyper_v"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("couldn't register VM vm1 in the state file: " + c.cause),
                std::string::npos)
          << action << ": " << r.err;
      // The cause once, not wrapped again in the warning.
      EXPECT_EQ(r.err.find("msg is error is"), std::string::npos) << r.err;
    }
  }
}

// What becomes of the state file while a monitor holds the lock, between
// its read and its write (the host-name query, which runs then, waits for
// the test): the file moved aside and back, another program that takes no
// lock saving it through a new file or rewriting it in place, the share
// folder restored from a copy while a second agent registers. The monitor
// replaces only the file it read, as it read it: when another has taken the
// name, or the file was changed, its record is not kept, it says so, and
// every record of the file there is kept.
TEST_F(HyperVProgram, StateFileReplacedWhileAMonitorRegisters) {
  machine("Running");
  kolvar::AllVMs records;
  for (int i = 0; i < 50; ++i) {
    records.vms["m" + std::to_string(i)] = kolvar::VMState{kGuid, "node-a", false, {}};
  }
  const fs::path inside = fakes_.dir().path() / "inside";
  const fs::path go = fakes_.dir().path() / "go";
  const fs::path aside = dir_.path() / "aside.json";
  const fs::path old_meta = dir_.path() / "meta old";
  kolvar::AllVMs with_theirs = records;
  with_theirs.vms["theirs"] = kolvar::VMState{kGuid, "node-c", false, {}};
  const std::string theirs = kolvar::render_vm_state(with_theirs);
  constexpr const char* kReplaced = "vm-state.json was replaced by another file since it was read";
  constexpr const char* kChanged = "vm-state.json was changed since it was read";
  struct Case {
    const char* what;
    // Before the monitor starts, and while it waits in the host-name query.
    std::function<void()> before, meanwhile;
    // Records in the end besides those the file held.
    std::set<std::string> added;
    const char* warning = kReplaced;
  } cases[] = {
      {"moved away before the read, put back before the write",
       [&] { fs::rename(state_path(), aside); },
       [&] { fs::rename(aside, state_path()); },
       {}},
      {"saved through a new file by a program that takes no lock",
       [] {},
       [&] {
         write_file(aside, theirs);
         fs::rename(aside, state_path());
       },
       {"theirs"}},
      // As an editor or a shell's redirection saves: the file keeps its
      // identity.
      {"rewritten in place with one more record by a program that takes no lock",
       [] {},
       [&] { write_file(state_path(), theirs); },
       {"theirs"},
       kChanged},
      // The end of the text cut and one more record appended after it.
      {"one more record appended in place",
       [] {},
       [&] {
         const std::string before = read_file(state_path());
         size_t same = 0;
         while (same < before.size() && before[same] == theirs[same]) ++same;
         fs::resize_file(state_path(), same);
         std::ofstream(state_path(), std::ios::binary | std::ios::app) << theirs.substr(same);
       },
       {"theirs"},
       kChanged},
      // The folder moved aside and a copy of it put in its place; then
      // another agent registers, under the lock file there now.
      {"the folder restored from a copy, another agent registering",
       [] {},
       [&] {
         fs::remove_all(old_meta);
         fs::rename(meta_, old_meta);
         fs::copy(old_meta, meta_);
         const Result other = run_command(command("monitor", {}, "vm2"));
         EXPECT_EQ(other.code, 0) << other.err;
         EXPECT_EQ(other.err, "");
       },
       {"vm2"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::remove_all(meta_);
    fs::create_directories(meta_);
    fs::remove(inside);
    fs::remove(go);
    write_file(state_path(), kolvar::render_vm_state(records));
    // The first host-name query waits; a second agent's answers at once.
    fakes_.scenario("hostname",
                    "[ #1]\npidfile inside\nawait go\nout node-b\r\n[ #2+]\nout "
                    "node-b\r\n");
    fs::remove(fakes_.dir().path() / "calls.log");
    c.before();
    auto cmd = command("monitor", {{"OCF_RESKEY_loglevel", "warn"}});
    cmd.std_err = zundar::platform::Stdio::Pipe;
    auto monitor = zundar::platform::Child::spawn(cmd);
    ASSERT_TRUE(zundar::testing::read_pidfile(inside, std::chrono::minutes(2)));
    c.meanwhile();
    write_file(go, "");
    const auto r = zundar::platform::wait_with_output(monitor);
    // The machine runs; its record could not be kept, and the warning says
    // which file was left as it is.
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    std::set<std::string> names;
    for (const auto& [name, rec] : state().vms) names.insert(name);
    std::set<std::string> want = c.added;
    for (const auto& [name, rec] : records.vms) want.insert(name);
    EXPECT_EQ(names, want);
    expect_only_state_and_lock();
  }
}

#ifndef _WIN32
// A file-size limit that the new state passes (as a full disk or a quota
// would stop it): the state file keeps its old content byte for byte,
// whether the limit's signal ends the agent or is ignored and the write
// fails; then a run without the limit adds the record.
TEST_F(HyperVProgram, FileSizeLimitLeavesTheOldStateWhole) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  // Large enough for the fakes' call log, which the limit binds as well.
  constexpr size_t kLimit = 64 * 1024;
  kolvar::AllVMs old;
  for (int i = 0; kolvar::render_vm_state(old).size() < kLimit - 130; ++i) {
    old.vms["m" + std::to_string(i)] = kolvar::VMState{kGuid, "node-a", false, {}};
  }
  const std::string before = kolvar::render_vm_state(old);
  ASSERT_LT(before.size(), kLimit);
  write_file(state_path(), before);
  machine("Running");
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "signal ignored" : "signal ends the agent");
    zundar::platform::Command cmd = command("monitor");
    const std::string agent = cmd.program;
    cmd.program = "/bin/sh";
    cmd.args = {"-c",
                std::string(ignored ? "trap '' XFSZ; " : "") +
                    "exec /usr/bin/prlimit --fsize=" + std::to_string(kLimit) + " \"$0\" monitor",
                agent};
    const Result r = run_command(cmd);
    if (ignored) {
      // The record could not be kept; the machine runs all the same.
      EXPECT_EQ(r.code, 0) << r.err;
      expect_only_state_and_lock();
    } else {
      EXPECT_NE(r.code, 0);
    }
    EXPECT_EQ(read_file(state_path()), before);
  }
  // Without the limit: the record is added, the old ones stay, and the
  // temporary file the killed run left is gone.
  EXPECT_EQ(run("monitor").code, 0);
  const kolvar::AllVMs v = state();
  EXPECT_EQ(v.vms.size(), old.vms.size() + 1);
  EXPECT_EQ(v.vms.count("vm1"), 1u);
  EXPECT_GT(read_file(state_path()).size(), kLimit);
  expect_only_state_and_lock();
}

// A full file system (a small one of its own, mounted over the metadata
// directory in a mount namespace of the agent's own): the write fails
// naming the state file, and the temporary file it was writing; the old
// state stays whole and nothing is left beside it.
TEST_F(HyperVProgram, FullFileSystemNamesTheStateFile) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  kolvar::AllVMs old;
  old.vms["vm1"] = kolvar::VMState{kGuid, "node-a", false, {}};
  for (int i = 0; kolvar::render_vm_state(old).size() < 40 * 1024; ++i) {
    old.vms["m" + std::to_string(i)] = kolvar::VMState{kGuid, "node-a", false, {}};
  }
  const std::string before = kolvar::render_vm_state(old);
  write_file(dir_.path() / "old.json", before);
  const fs::path mounted = dir_.path() / "mounted";
  const fs::path after = dir_.path() / "after.json";
  const fs::path listing = dir_.path() / "listing";
  // Room for the old state, not for a second copy beside it.
  zundar::platform::Command cmd = command("node-lost", {{"OCF_RESKEY_lost_node", "node-a"}});
  const std::string agent = cmd.program;
  cmd.program = "/usr/bin/unshare";
  cmd.args = {"-rm",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 0; : >\"$2\"; "
              "cp \"$3\" \"$1/vm-state.json\" || exit 99; \"$4\" node-lost; code=$?; "
              "cat \"$1/vm-state.json\" >\"$5\"; ls -A \"$1\" >\"$6\"; exit $code",
              "sh",
              meta_.string(),
              mounted.string(),
              (dir_.path() / "old.json").string(),
              agent,
              after.string(),
              listing.string()};
  const Result r = run_command(cmd);
  if (!fs::exists(mounted)) GTEST_SKIP() << "no file system of its own here: " << r.err;
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("OCF Result is OcfErrArgs msg is Could not write JSON {\"vms\":"),
            std::string::npos)
      << r.err.substr(0, 200);
  const size_t to = r.err.find("}}} to file ");
  ASSERT_NE(to, std::string::npos) << r.err.substr(0, 200);
  const std::string tail = r.err.substr(to + 4);
  EXPECT_EQ(tail.rfind("to file " + state_path() + " error is No space left on device", 0), 0u)
      << tail;
  EXPECT_NE(tail.find(" in temporary file " + meta_.string() + "/.zundar-replace-"),
            std::string::npos)
      << tail;
  EXPECT_EQ(read_file(after), before);
  EXPECT_EQ(read_file(listing), "vm-state.json\nvm-state.json.lock\n");
}
#endif

}  // namespace
