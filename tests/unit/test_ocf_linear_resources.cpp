/*
 * Runs an OcfLinearResources list against scripted fake agents and checks which agent runs it
 * makes and in what order, what it throws and what it logs. A test builds a Resource, which holds
 * the agents, scripts some of them with answer(), calls an operation on the list and compares the
 * recorded runs. The fixed guard and velk entries stand ahead of the configured ones, so a full
 * start begins with them and a full stop, which walks backwards, ends with them. Recorded calls
 * pile up until clear_calls(), so a test that wants to see one operation alone clears them first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "config/promoter_config.hpp"
#include "ocf/ocf_linear_resources.hpp"
#include "ocf_agents.hpp"
#include "util/log.hpp"

using zundar::Error;
using zundar::log::Level;
using zundar::ocf::OcfLinearResources;
using zundar::ocf::OcfState;
using zundar::testing::FakeAgents;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Turns the outcome of fn into one string, so success and failure can both be checked with a
// single comparison: the message of a zundar::Error, or "no error" when fn returns. Any other
// exception type passes through and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

// The records at `level` of the runner's target.
Lines logged(const zundar::log::Capture& logs, Level level) {
  Lines out;
  for (const auto& r : logs.records()) {
    // Filtering on the target as well as the level keeps records of other components out, so
    // callers can compare the whole list exactly.
    if (r.level == level && r.target == "zundar::ocf_windows") out.push_back(r.message);
  }
  return out;
}

// A resource r0 with the fixed guard and Velk agents and `services`
// configured services (ocf/t/s1, s2, ...), every agent answering 0 unless
// its scenario says otherwise.
struct Resource {
  FakeAgents agents;
  Resource() {
    // The third argument names the meta-data document the agent prints, and with it the actions it
    // offers. s1, s2 and s3 share the "service" document.
    agents.add("ostrel", "guard", "guard");
    agents.add("ostrel", "velk", "velk");
    for (const char* s : {"s1", "s2", "s3"}) agents.add("t", s, "service");
    agents.add("t", "vm", "vm");
  }
  std::unique_ptr<OcfLinearResources> list(const Lines& config) {
    // Building the list already runs the agents for their meta-data. Those calls are cleared here,
    // so a test sees just the runs of the operations it makes itself.
    auto l = std::make_unique<OcfLinearResources>(config, "r0", agents.options());
    agents.clear_calls();
    return l;
  }
  void answer(const std::string& agent, const std::string& scenario) const {
    // An agent is given its document again together with the scenario, so the name has to be
    // mapped back to the document used in the constructor: "velk" stays "velk", while "s1" becomes
    // "service". A wrong document would change which actions the agent offers.
    const std::string doc =
        agent == "guard" || agent == "velk" || agent == "vm" ? agent : "service";
    agents.answer(agent, doc, scenario);
  }
};

// With the two fixed entries ahead of them, these three make a list of five.
const Lines kThree = {"ocf:t:s1 name=a", "ocf:t:s2 name=b", "ocf:t:s3 name=c"};

}  // namespace

TEST(OcfList, BuildsGuardVelkThenTheConfiguredEntries) {
  Resource r;
  // Makes the fake agents record the variables matching this pattern, which gives the "  env"
  // lines compared below.
  zundar::testing::ScopedEnv log_env("FAKE_LOG_ENV", "OCF_RESKEY_*");
  // Constructed directly rather than through r.list(), which would clear the meta-data calls that
  // this test compares.
  OcfLinearResources list(Lines{}, "r0", r.agents.options());
  ASSERT_EQ(list.actions().size(), 2u);
  EXPECT_EQ(list.actions()[0].prog(), "ocf/ostrel/guard");
  EXPECT_EQ(list.actions()[0].args(), "token=r0");
  EXPECT_EQ(list.actions()[1].prog(), "ocf/ostrel/velk");
  EXPECT_EQ(list.actions()[1].args(), "velk_resource=r0");
  // These answers agree with the agents' documents: the guard's lists mask and unmask, velk's
  // lists promote and demote.
  EXPECT_TRUE(list.actions()[0].supports_mask());
  EXPECT_TRUE(list.actions()[1].is_master_slave());
  EXPECT_EQ(r.agents.calls(), (Lines{"guard \"meta-data\"", "  env OCF_RESKEY_token=r0",
                                     "velk \"meta-data\"", "  env OCF_RESKEY_velk_resource=r0"}));

  // The second constructor takes the entries from the promoter options. They follow the two fixed
  // ones, so the vm, second in opt.start, lands at index 3.
  zundar::plugin::promoter::PromoterOptResource opt;
  opt.start = {"ocf:t:s1 name=a", "ocf:t:vm name=v"};
  OcfLinearResources from_config(opt, "r1", r.agents.options());
  ASSERT_EQ(from_config.actions().size(), 4u);
  EXPECT_EQ(from_config.actions()[0].args(), "token=r1");
  EXPECT_EQ(from_config.actions()[3].prog(), "ocf/t/vm");
  EXPECT_TRUE(from_config.actions()[3].supports_migrate_to());
}

TEST(OcfList, MalformedEntryEndsTheBuild) {
  Resource r;
  EXPECT_EQ(error_of([&] {
              OcfLinearResources({"ocf:t:s1 name=a", "ocf:ostrel:velk", "ocf:t:s2 name=b"}, "r0",
                                 r.agents.options());
            }),
            "Malformed OCF string: ocf:ostrel:velk");
  // Entries are handled one at a time: s1 has been asked for its meta-data before the bad entry is
  // reached, and s2, which comes after it, is never run.
  EXPECT_EQ(r.agents.runs(),
            (Lines{"guard \"meta-data\"", "velk \"meta-data\"", "s1 \"meta-data\""}));
}

TEST(OcfList, StartInOrderAndOnFailureStopEverythingInReverse) {
  Resource r;
  auto list = r.list({"ocf:t:s1 name=a", "ocf:t:s2 name=b"});
  list->start();
  // Starting the promotable velk entry takes two runs, start and then promote, before the first
  // configured service is touched.
  EXPECT_EQ(r.agents.runs(), (Lines{"guard \"start\"", "velk \"start\"", "velk \"promote\"",
                                    "s1 \"start\"", "s2 \"start\""}));

  r.answer("s1", "[start]\nexit 1\n[stop]\nexit 1\n");
  r.agents.clear_calls();
  zundar::log::Capture logs;
  // The caller gets a general message. The agent's own failure is found in the warnings checked
  // below.
  EXPECT_EQ(error_of([&] { list->start(); }), "Failed to start resource");
  // The start breaks off at s1, yet the stop covers the whole list from its end: s2 is stopped
  // although this start never reached it, the failing stop of s1 does not end the walk, and velk
  // is demoted rather than stopped.
  EXPECT_EQ(r.agents.runs(),
            (Lines{"guard \"start\"", "velk \"start\"", "velk \"promote\"", "s1 \"start\"",
                   "s2 \"stop\"", "s1 \"stop\"", "velk \"demote\"", "guard \"stop\""}));
  EXPECT_EQ(logged(logs, Level::Warn),
            (Lines{"Starting resource failed: OCF resource program ocf/t/s1  action start "
                   "returned status 1",
                   "Stopping resource failed: OCF resource program ocf/t/s1  action stop "
                   "returned status 1"}));
}

TEST(OcfList, StopPassesOverFailures) {
  Resource r;
  auto list = r.list({"ocf:t:s1 name=a"});
  // The failing entry sits in the middle of the stop order, so the guard's stop after it proves
  // that the walk goes on. stop() itself throws nothing.
  r.answer("velk", "[demote]\nexit 1\n");
  zundar::log::Capture logs;
  list->stop();
  EXPECT_EQ(r.agents.runs(), (Lines{"s1 \"stop\"", "velk \"demote\"", "guard \"stop\""}));
  EXPECT_EQ(logged(logs, Level::Warn),
            Lines{"Stopping resource failed: OCF resource program ocf/ostrel/velk  action demote "
                  "returned status 1"});
}

// The daemon's stop while an operation runs s1: that run is cut short and
// nothing else starts. It is no failure of the agent: no warning, no "found
// not running", and no stop of the list in its wake.
TEST(OcfList, TheStopCutsAnOperationShortWithoutCountingAFailure) {
  struct Case {
    std::string action;
    std::function<void(OcfLinearResources&)> operation;
    std::string result;
    Lines runs;
  };
  // Monitor and start hand the abort on to the caller, while stop and migrate_to return normally.
  // The expected runs all end with s1, the agent that hangs. For stop this means s2 and then s1,
  // since it walks backwards, with no demote of velk and no stop of the guard after them.
  const std::vector<Case> cases = {
      {"monitor", [](OcfLinearResources& l) { l.monitor(); }, "Command aborted (shutting down)",
       Lines{"guard \"monitor\"", "guard \"monitor\"", "velk \"monitor\"", "s1 \"monitor\""}},
      {"start", [](OcfLinearResources& l) { l.start(); }, "Command aborted (shutting down)",
       Lines{"guard \"start\"", "velk \"start\"", "velk \"promote\"", "s1 \"start\""}},
      {"stop", [](OcfLinearResources& l) { l.stop(); }, "no error",
       Lines{"s2 \"stop\"", "s1 \"stop\""}},
      {"migrate_to", [](OcfLinearResources& l) { l.migrate_to("b"); }, "no error",
       Lines{"s1 \"migrate_to\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Resource r;
    // s1 offers migrate_to (the vm document) and hangs in the action.
    r.agents.answer("s1", "vm", "[" + c.action + "]\npidfile s1.pid\nsleep 30000\n");
    // Status 8 is what a healthy promoted velk answers to monitor. Without it the monitor case
    // would fail at velk and never reach s1.
    r.answer("velk", "[monitor]\nexit 8\n");
    // The list must be built after s1 has been given the vm document, because the meta-data is
    // read during construction.
    auto list = r.list({"ocf:t:s1 name=a", "ocf:t:s2 name=b"});
    const auto pidfile = r.agents.fakes().dir().path() / "s1.pid";
    // The operation blocks this thread, so a second one has to send the abort. It waits for the
    // pidfile that s1 writes, which guarantees that the abort meets a running s1 and not an
    // earlier agent.
    std::thread stopper([&] {
      while (!std::filesystem::exists(pidfile)) std::this_thread::sleep_for(10ms);
      r.agents.abort();
    });
    zundar::log::Capture logs;
    EXPECT_EQ(error_of([&] { c.operation(*list); }), c.result);
    // Joined before the runs are read, and before the thread object goes out of scope, where a
    // joinable std::thread would end the process.
    stopper.join();
    EXPECT_EQ(r.agents.runs(), c.runs);
    EXPECT_EQ(logged(logs, Level::Warn), Lines{});
    for (const auto& m : logged(logs, Level::Trace)) {
      EXPECT_EQ(m.find("found not running"), std::string::npos) << m;
    }
  }
}

TEST(OcfList, Monitor) {
  Resource r;
  auto list = r.list({"ocf:t:s1 name=a", "ocf:t:s2 name=b"});
  r.answer("velk", "[monitor]\nexit 8\n");
  list->monitor();
  // The guard is asked once whether it masks, once whether it runs.
  EXPECT_EQ(r.agents.runs(), (Lines{"guard \"monitor\"", "guard \"monitor\"", "velk \"monitor\"",
                                    "s1 \"monitor\"", "s2 \"monitor\""}));

  // Masked: nothing is monitored and nothing stopped.
  r.answer("guard", "[monitor]\nexit 7\n");
  r.agents.clear_calls();
  {
    zundar::log::Capture logs;
    // Status 7 from the guard answers the mask question with yes. monitor() then returns without
    // an error, after that single guard run.
    list->monitor();
    EXPECT_EQ(logged(logs, Level::Debug), Lines{"Resource is masked, not monitoring it."});
  }
  EXPECT_EQ(r.agents.runs(), Lines{"guard \"monitor\""});

  // The Velk agent is promotable: a plain 0 from its monitor is a failure.
  r.answer("guard", "");
  r.answer("velk", "[monitor]\nexit 0\n");
  r.agents.clear_calls();
  zundar::log::Capture logs;
  EXPECT_EQ(error_of([&] { list->monitor(); }), "Resource failed");
  // The check ends at velk, so s1 and s2 are not monitored, but the failure still stops the whole
  // list in reverse, including those two.
  EXPECT_EQ(r.agents.runs(),
            (Lines{"guard \"monitor\"", "guard \"monitor\"", "velk \"monitor\"", "s2 \"stop\"",
                   "s1 \"stop\"", "velk \"demote\"", "guard \"stop\""}));
  const Lines trace = logged(logs, Level::Trace);
  EXPECT_TRUE(std::find(trace.begin(), trace.end(),
                        "Resource ocf/ostrel/velk velk_resource=r0 was found not running, error "
                        "is OCF resource program ocf/ostrel/velk  action monitor returned status "
                        "0\n") != trace.end());

  // A failing mask question is returned as it is, and nothing is stopped.
  r.answer("guard", "[monitor]\nsleep 3000\n");
  auto options = r.agents.options();
  // The limit is far below the guard's 3000 ms sleep, so the question times out. A new list is
  // needed because the options are given at construction.
  options.status_limit = std::chrono::milliseconds(50);
  OcfLinearResources slow(Lines{}, "r0", options);
  r.agents.clear_calls();
  EXPECT_EQ(error_of([&] { slow.monitor(); }), "Command timed out after 50 milliseconds");
  // Checks that no agent but the guard ran and leaves the number of its runs open.
  for (const auto& run : r.agents.runs()) EXPECT_EQ(run, "guard \"monitor\"");
}

TEST(OcfList, StartUntilCountsEveryEntry) {
  Resource r;
  auto list = r.list(kThree);
  // The failure is placed at the second entry, so the larger counts show that the walk continues
  // past it. A failed start also means no promote, which is why none appears below.
  r.answer("velk", "[start]\nexit 1\n");
  struct Case {
    size_t n;
    Lines runs;
  };
  // The count includes the fixed entries: 3 covers guard, velk and s1, and leaves out s2 and s3. A
  // count beyond the five entries, such as 99, simply ends with the list.
  const Case cases[] = {
      {0, {}},
      {1, {"guard \"start\""}},
      {3, {"guard \"start\"", "velk \"start\"", "s1 \"start\""}},
      {99, {"guard \"start\"", "velk \"start\"", "s1 \"start\"", "s2 \"start\"", "s3 \"start\""}},
  };
  for (const auto& c : cases) {
    r.agents.clear_calls();
    zundar::log::Capture logs;
    list->start_until(c.n);
    EXPECT_EQ(r.agents.runs(), c.runs) << c.n;
    // Velk is the second entry, so its warning appears once from a count of 2 upwards.
    EXPECT_EQ(logged(logs, Level::Warn).size(), c.n >= 2 ? 1u : 0u) << c.n;
  }
  zundar::log::Capture logs;
  list->start_until(2);
  EXPECT_EQ(logged(logs, Level::Warn),
            Lines{"Starting resource failed, ignoring it for now: OCF resource program "
                  "ocf/ostrel/velk  action start returned status 1"});
}

TEST(OcfList, NoticesReachEveryEntry) {
  Resource r;
  auto list = r.list({"ocf:t:vm name=v", "ocf:t:s1 name=a", "ocf:t:vm name=w"});
  // The number after # counts the agent's runs across actions. The vm agent runs migrate_to as 1
  // and 2 and node-lost as 3 and 4, so the first notice of either kind fails and the second must
  // still be sent. s1 stands between the two vm entries and is skipped, as its document offers
  // neither action.
  r.answer("vm", "[migrate_to #1]\nexit 1\n[node-lost #3]\nexit 1\n");
  zundar::log::Capture logs;
  list->migrate_to("alpha");
  list->node_lost("beta");
  EXPECT_EQ(r.agents.runs(), (Lines{"vm \"migrate_to\"", "vm \"migrate_to\"", "vm \"node-lost\"",
                                    "vm \"node-lost\""}));
  EXPECT_EQ(logged(logs, Level::Warn),
            (Lines{"Cannot migrate VM to node alpha error is: OCF resource program ocf/t/vm  "
                   "action migrate_to returned status 1",
                   "Cannot inform resource about lost node beta"}));
}

TEST(OcfList, MaskPrepareAndShutdown) {
  Resource r;
  auto list = r.list({"ocf:t:s1 name=a"});
  r.answer("guard", "[mask]\nexit 1\n");
  list->mask();  // a failure is ignored
  list->unmask();
  EXPECT_EQ(r.agents.runs(), (Lines{"guard \"mask\"", "guard \"unmask\""}));

  r.agents.clear_calls();
  // Both calls run velk alone. prepare() starts it without promoting it, and shutdown() uses the
  // plain stop where the list's stop() would demote.
  list->prepare();
  list->shutdown();
  EXPECT_EQ(r.agents.runs(), (Lines{"velk \"start\"", "velk \"stop\""}));
  r.answer("velk", "[start]\nexit 6\n[stop]\nexit 6\n");
  // The agent's error reaches the caller unchanged here, unlike in start(), which replaces it with
  // a general message.
  EXPECT_EQ(error_of([&] { list->prepare(); }),
            "OCF resource program ocf/ostrel/velk  action start returned status 6");
  EXPECT_EQ(error_of([&] { list->shutdown(); }),
            "OCF resource program ocf/ostrel/velk  action stop returned status 6");
}

TEST(OcfList, DescribeStateAndPrintedStatus) {
  Resource r;
  zundar::testing::ScopedEnv no_color("NO_COLOR", "1");
  r.answer("guard", "[monitor]\nexit 0\n[describe]\noutn unmasked\n");
  r.answer("velk", "[monitor]\nexit 8\n[describe]\noutn r0 Primary\n");
  auto list = r.list(Lines{});
  // A line is two spaces, the symbol, a space and the agent's text. The guard's symbol is itself a
  // space, which gives the four spaces before "unmasked", and a line break encloses the whole.
  EXPECT_EQ(list->describe(), "\n    unmasked\n  \u2022 r0 Primary\n\n");
  EXPECT_EQ(list->ocf_state(),
            (std::vector<OcfState>{{0, "unmasked", " "}, {8, "r0 Primary", "\u2022"}}));

  zundar::testing::TempDir dir;
  // Binary mode keeps the line breaks as written on Windows, so the content can be compared with
  // plain \n below.
  std::FILE* f = std::fopen(dir.file("status.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto options = r.agents.options();
  options.status_out = f;
  // An agent that cannot be found does not fail the construction, in contrast to a malformed
  // entry. The trouble shows when the agent is asked.
  OcfLinearResources printed({"ocf:t:missing x=1"}, "r0", options);
  printed.print_status();  // the missing agent's failure is passed over
  // Closing flushes the buffered output, so it must come before the file is read back.
  std::fclose(f);
  // The missing agent adds no text: its indent of two spaces is followed directly by the closing
  // line break.
  EXPECT_EQ(zundar::testing::read_file(dir.file("status.txt")),
            "\n    unmasked\n  \u2022 r0 Primary\n  \n");

  // The first agent that cannot be asked ends the state.
  OcfLinearResources broken({"ocf:t:missing x=1"}, "r0", r.agents.options());
  // Only the fact of a failure is checked, not the wording of its message.
  EXPECT_NE(error_of([&] { broken.ocf_state(); }), "no error");
  EXPECT_NE(error_of([&] { broken.describe(); }), "no error");
}
