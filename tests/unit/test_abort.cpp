// The abort event is process-wide and one-way: the tests before the abort
// run first (gtest keeps the order of definition), the abort test last.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "ocf_agents.hpp"
#include "platform/process.hpp"
#include "plugin/promoter/clock.hpp"
#include "test_support.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

using namespace std::chrono_literals;
using zundar::platform::Child;
using zundar::platform::Command;
using zundar::platform::Stdio;
using zundar::testing::Fakes;
namespace wti = zundar::wait_timeout_interruptible;

namespace {

// Children started close together must not race for one scenario file:
// the argument picks the behaviour.
constexpr const char* kScenario =
    "[sleep]\nsleep 30000\n[exit0]\nexit 0\n[exit4]\nexit 4\n[exit5]\nexit 5\n";

Child start(const Fakes& fakes, const std::string& behaviour) {
  fakes.scenario("velkadm", kScenario);
  Command c;
  c.program = "velkadm";
  c.args = {behaviour};
  c.std_in = Stdio::Null;
  return Child::spawn(c);
}

std::string failure(Child& child, std::chrono::nanoseconds dur) {
  try {
    wti::wait_timeout_interruptible(child, dur);
  } catch (const zundar::Error& e) {
    return e.joined();
  }
  return "no failure";
}

bool ended_soon(Child& child) {
  for (int i = 0; i < 500; ++i) {
    if (child.try_wait()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(WaitLimit, MillisecondConversion) {
  struct Case {
    std::chrono::nanoseconds dur;
    uint32_t ms;
  };
  const Case cases[] = {
      {0ns, 0},
      {1999900us, 1999},  // fractions are dropped
      {std::chrono::milliseconds(4294967294LL), 4294967294u},
      {std::chrono::milliseconds(4294967295LL), 4294967295u},  // the largest: no limit
      {std::chrono::milliseconds(4294967296LL), 4294967295u},  // 2^32 and above: no limit
      {std::chrono::hours(24 * 50), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(wti::limit_millis(c.dur), c.ms) << c.dur.count();
}

TEST(WaitLimit, ChildEndsWithinLimit) {
  Fakes fakes;
  Child child = start(fakes, "exit4");
  auto st = wti::wait_timeout_interruptible(child, 30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
  // An ended child is reported even with a zero limit.
  EXPECT_EQ(wti::wait_timeout_interruptible(child, 0s)->code, 4);
}

TEST(WaitLimit, TimeoutKillsTheChild) {
  Fakes fakes;
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  for (auto [dur, text] : {std::pair{std::chrono::nanoseconds(0), "0"},
                           {std::chrono::nanoseconds(300ms + 900us), "300"}}) {
    Child child = start(fakes, "sleep");
    EXPECT_EQ(failure(child, dur),
              std::string("Command timed out after ") + text + " milliseconds");
    EXPECT_TRUE(ended_soon(child));
  }
  auto recs = cap.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].message, "About to kill child because of timeout");
  EXPECT_EQ(recs[0].target, "zundar::wait_timeout_interruptible_windows");
}

TEST(WaitLimit, GuardsAddAndRemoveEntries) {
  Fakes fakes;
  Child a = start(fakes, "sleep");
  Child b = start(fakes, "sleep");
  {
    auto ga = wti::AbortHandleGuard::register_child(a);
    auto ga2 = wti::AbortHandleGuard::register_child(a);  // the same value twice
    auto gb = wti::AbortHandleGuard::register_child(b);
    EXPECT_EQ(wti::registered_count(a), 2u);
    { auto moved = std::move(gb); }
    EXPECT_EQ(wti::registered_count(b), 0u);
    EXPECT_EQ(wti::registered_count(a), 2u);
  }
  // Dropping a guard removes every entry equal to its value.
  EXPECT_EQ(wti::registered_count(a), 0u);
  for (Child* c : {&a, &b}) {
    c->kill();
    c->wait();
  }
}

namespace {

// A tool that starts a helper of its own and hangs: "tool.pid" and
// "helper.pid" say they run.
void hanging_tool_with_helper(const Fakes& fakes) {
  fakes.scenario("velkadm",
                 "[hang]\npidfile tool.pid\nspawn hostname\nsleep 30000\n"
                 "[ok]\nout fine\nerr note\nexit 3\n");
  fakes.scenario("hostname", "pidfile helper.pid\nsleep 30000\n");
}

// Both the tool and the helper it started (which shares its output) ended.
void expect_tool_and_helper_ended(const Fakes& fakes) {
  for (const char* f : {"tool.pid", "helper.pid"}) {
    const auto pid = zundar::testing::read_pidfile(fakes.dir().path() / f, 10s);
    ASSERT_TRUE(pid) << f;
    const bool ended = zundar::testing::process_ended(*pid, 10s);
    EXPECT_TRUE(ended) << f;
    if (!ended) zundar::testing::kill_process(*pid);
  }
}

Command tool(const std::string& arg) {
  Command c;
  c.program = "velkadm";
  c.args = {arg};
  c.std_in = Stdio::Null;
  return c;
}

}  // namespace

TEST(ToolRun, OutputStatusAndAMissingProgram) {
  Fakes fakes;
  hanging_tool_with_helper(fakes);
  const auto out = wti::run_tool(tool("ok"));
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out, "fine\n");
  EXPECT_EQ(out.err, "note\n");
  Command missing = tool("ok");
  missing.program = "no-such-program-anywhere";
  try {
    wti::run_tool(missing);
    ADD_FAILURE() << "started";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.joined();
  }
}

// At its limit the tool is ended with everything it started, which would
// otherwise hold its output open; the warning names it. (What the tool got
// to start before its limit is checked: on a busy machine that may be
// nothing but the tool itself. The tests below wait for the helper.)
TEST(ToolRun, LimitEndsTheToolWithItsGroup) {
  Fakes fakes;
  hanging_tool_with_helper(fakes);
  zundar::log::Capture cap(zundar::log::LevelFilter::Warn);
  wti::ToolRun run;
  run.limit = 1000ms;
  try {
    wti::run_tool(tool("hang"), run);
    ADD_FAILURE() << "no timeout";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.joined(), "Command timed out after 1000 milliseconds");
  }
  EXPECT_TRUE(
      cap.contains("'velkadm hang' did not end within 1000 ms and was ended with its group"))
      << (cap.records().empty() ? "" : cap.records()[0].message);
  for (const char* f : {"tool.pid", "helper.pid"}) {
    const auto pid = zundar::testing::read_pidfile(fakes.dir().path() / f, 0ms);
    if (!pid) continue;
    const bool ended = zundar::testing::process_ended(*pid, 10s);
    EXPECT_TRUE(ended) << f;
    if (!ended) zundar::testing::kill_process(*pid);
  }
}

// A stop asked before the abort is set (`interrupted`) ends it the same way.
TEST(ToolRun, InterruptedEndsTheToolWithItsGroup) {
  Fakes fakes;
  hanging_tool_with_helper(fakes);
  const auto helper = fakes.dir().path() / "helper.pid";
  wti::ToolRun run;
  run.interrupted = [&] { return std::filesystem::exists(helper); };
  try {
    wti::run_tool(tool("hang"), run);
    ADD_FAILURE() << "not interrupted";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.joined(), "Command aborted (shutting down)");
  }
  expect_tool_and_helper_ended(fakes);
}

// A tool that leaves a process of a session of its own holding its output
// (a daemon it starts, a wrapper's helper), quiet or writing on from the
// moment the tool was reaped: the run ends with the tool and gives exactly
// what the tool wrote. On Windows that process stays in the tool's job and
// is ended when the tool is reaped.
TEST(ToolRun, AProcessLeavingTheGroupDoesNotHoldTheRun) {
  for (const char* holding : {"sleep 600000", "await-parent-gone\nfill 1000000000000",
                              "await-parent-gone\ndrip 20 holder line"}) {
    SCOPED_TRACE(holding);
    Fakes fakes;
    fakes.scenario("velkadm",
                   "[away]\nout name\nspawn-away hostname\nawait holder.pid\nerr note\nexit 2\n");
    fakes.scenario("hostname", std::string("pidfile holder.pid\n") + holding + "\n");
    auto run = std::async(std::launch::async, [] { return wti::run_tool(tool("away")); });
    // Generous: the run ends with the tool; only a run that waits for the
    // holder takes longer.
    const bool returned = run.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned);
    const auto pid = zundar::testing::read_pidfile(fakes.dir().path() / "holder.pid", 30s);
    ASSERT_TRUE(pid);
    if (!returned) zundar::testing::kill_process(*pid);
    const auto out = run.get();
    EXPECT_EQ(out.status.code, 2);
    EXPECT_EQ(out.out, "name\n");
    EXPECT_EQ(out.err, "note\n");
#ifdef _WIN32
    EXPECT_TRUE(zundar::testing::process_ended(*pid, 10s));
#else
    // It did hold the output: it outlived the run.
    EXPECT_FALSE(zundar::testing::process_ended(*pid, 0ms));
#endif
    zundar::testing::kill_process(*pid);
  }
}

TEST(Abort, StopReachesEveryWaiterAndRegisteredChild) {
  Fakes fakes;
  EXPECT_FALSE(wti::is_aborted());
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);

  // Two threads waiting without limit, two registered children (one of
  // which has already ended), and a child that ends before the abort.
  Child w1 = start(fakes, "sleep");
  Child w2 = start(fakes, "sleep");
  Child reg_live = start(fakes, "sleep");
  Child reg_done = start(fakes, "exit0");
  Child ended = start(fakes, "exit5");
  reg_done.wait();
  ended.wait();
  auto g1 = wti::AbortHandleGuard::register_child(reg_done);
  auto g2 = wti::AbortHandleGuard::register_child(reg_live);

  std::string r1, r2;
  std::thread t1([&] { r1 = failure(w1, std::chrono::hours(24 * 50)); });
  std::thread t2([&] { r2 = failure(w2, std::chrono::hours(24 * 50)); });
  // And a promoter in a delay of a century before a start.
  zundar::plugin::promoter::SteadyClock clock;
  bool slept_through = true;
  std::thread t3([&] { slept_through = clock.sleep_for(std::chrono::hours(24 * 365 * 100)); });
  std::this_thread::sleep_for(200ms);
  wti::abort_child_processes();
  t1.join();
  t2.join();
  t3.join();

  EXPECT_TRUE(wti::is_aborted());
  EXPECT_EQ(r1, "Command aborted (shutting down)");
  EXPECT_EQ(r2, "Command aborted (shutting down)");
  EXPECT_TRUE(cap.contains("About to kill child because of server shutdown"));
  EXPECT_TRUE(ended_soon(w1));
  EXPECT_TRUE(ended_soon(w2));
  EXPECT_FALSE(slept_through);
  // A delay that begins after the stop ends at once, zero or not.
  EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1)));
  EXPECT_FALSE(clock.sleep_for(0ms));
  // The registered child was terminated although the other one's terminate
  // failed; the list itself is left to the guards.
  EXPECT_TRUE(ended_soon(reg_live));
  EXPECT_EQ(wti::registered_count(reg_live), 1u);

  // An ended child wins over the set event.
  EXPECT_EQ(wti::wait_timeout_interruptible(ended, 0s)->code, 5);
  // Later waits on running children fail at once.
  Child late = start(fakes, "sleep");
  EXPECT_EQ(failure(late, 30s), "Command aborted (shutting down)");
  EXPECT_TRUE(ended_soon(late));
  // A child registered after the abort is terminated at once.
  Child after = start(fakes, "sleep");
  auto g3 = wti::AbortHandleGuard::register_child(after);
  EXPECT_TRUE(ended_soon(after));
}

// A tool run is ended by the abort with everything it started, and once
// aborted no tool starts at all.
TEST(Abort, ToolRunsEndAtTheAbortAndNoneStartsAfter) {
  Fakes fakes;
  hanging_tool_with_helper(fakes);
  // Alone in its process (ctest on Linux runs each case so) it aborts
  // while the tool runs.
  if (!wti::is_aborted()) {
    std::string result = "still running";
    std::thread t([&] {
      try {
        wti::run_tool(tool("hang"));
        result = "no failure";
      } catch (const zundar::Error& e) {
        result = e.joined();
      }
    });
    const bool started =
        zundar::testing::read_pidfile(fakes.dir().path() / "helper.pid", 30s).has_value();
    wti::abort_child_processes();
    t.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(result, "Command aborted (shutting down)");
    expect_tool_and_helper_ended(fakes);
  }
  const size_t calls = fakes.calls().size();
  try {
    wti::run_tool(tool("ok"));
    ADD_FAILURE() << "a tool ran after the abort";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.joined(), "Command aborted (shutting down)");
  }
  EXPECT_EQ(fakes.calls().size(), calls);
}

// After the abort test: the agent runner with the daemon's own options.
// Once the daemon stops no agent is started, output runs included: the
// entry is built without its meta-data and every run fails at once.
TEST(Abort, NoAgentRunStartsOnceAborted) {
  // Alone in its process (ctest on Linux runs each case so) it aborts itself.
  if (!wti::is_aborted()) wti::abort_child_processes();
  zundar::testing::FakeAgents agents;
  agents.add("t", "service", "service", "[start]\nsleep 30000\n[describe]\noutn described\n");
  // The defaults: 600 s and the process-wide abort.
  zundar::ocf::OcfRunOptions options;
  options.base_dir = agents.base().str();
  zundar::ocf::OcfAction a("ocf:t:service x=1", options);
  EXPECT_FALSE(a.resource_agent());
  for (const auto& run :
       std::vector<std::function<void()>>{[&] { a.start(); }, [&] { a.monitor(); },
                                          [&] { a.run_and_return_stdout("describe"); }}) {
    try {
      run();
      ADD_FAILURE() << "the run was not aborted";
    } catch (const zundar::ocf::RunAborted& e) {
      EXPECT_EQ(e.message(), "Command aborted (shutting down)");
    }
  }
  EXPECT_EQ(agents.runs(), std::vector<std::string>{});
}
