// The promoter loop over simulated time: updates, the 5-second monitor tick,
// the 1-second promotion tick and the 20-second start interval.
#include <gtest/gtest.h>

#include <functional>

#include "plugin/promoter/promoter.hpp"
#include "promoter_sim.hpp"
#include "util/log.hpp"

using namespace std::chrono_literals;
using zundar::log::Capture;
using zundar::plugin::SharedUpdate;
using zundar::plugin::promoter::Promoter;
using zundar::plugin::promoter::PromoterConfig;
using zundar::plugin::promoter::PromoterOptResource;
using zundar::plugin::promoter::QuorumLossPolicy;
using zundar::testing::may_promote;
using zundar::testing::resource;
using zundar::testing::SimWorld;
namespace velk = zundar::velk;
namespace promoter = zundar::plugin::promoter;
using velk::Role;

namespace {

// Every name gets its own copy of the same options. A repeated name would collapse into one entry,
// because resources is indexed by name.
PromoterConfig config(std::vector<std::string> names, PromoterOptResource opts = {}) {
  PromoterConfig cfg;
  for (auto& n : names) cfg.resources[n] = opts;
  return cfg;
}

// Runs a promoter of `cfg` in `world` until the script's channel close.
void run(SimWorld& world, const PromoterConfig& cfg) {
  // Nothing is sent through tx here: deliveries, stop and close come from the script on
  // world.clock, which has to be filled in before this call. tx stays in scope until run returns,
  // so the sending end is not dropped early.
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  Promoter(cfg, world.collaborators()).run(std::move(rx));
}

// Journal entries read time, resource, operation, as in "5.000 web monitor". The search would also
// drop entries of a resource whose own name begins with "monitor".
std::vector<std::string> without_monitors(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) {
    if (e.find(" monitor") == std::string::npos) out.push_back(e);
  }
  return out;
}

// Only old.quorum is set; the loss rests on new_.quorum defaulting to false.
SharedUpdate quorum_lost(const std::string& name) {
  velk::DevicePluginUpdate u{velk::EventType::Change, "", 0, {}, {}, {}};
  u.resource_name = name;
  u.old.quorum = true;
  u.resource = resource(name, Role::Primary);
  return std::make_shared<const velk::PluginUpdate>(u);
}

// The peer goes from Secondary to Primary, and new_.conn_name is the name that has to turn up in
// the journal as the target of migrate_to.
SharedUpdate peer_primary(const std::string& name) {
  velk::ConnectionPluginUpdate u{velk::EventType::Change, "", 0, {}, {}, {}};
  u.resource_name = name;
  u.peer_node_id = 1;
  u.old.peer_role = Role::Secondary;
  u.new_.peer_role = Role::Primary;
  u.new_.conn_name = "node-b";
  u.resource = resource(name, Role::Secondary);
  return std::make_shared<const velk::PluginUpdate>(u);
}

struct Scenario {
  const char* what;
  std::vector<std::string> resources;
  PromoterOptResource opts;
  promoter::Millis origin;  // age of the monotonic clock at the start
  std::function<void(zundar::testing::SimClock&)> script;
  std::vector<std::string> expected;  // the journal without the monitors
};

}  // namespace

TEST(PromoterLoop, Scenarios) {
  const auto web = resource("web", Role::Secondary);
  const auto db = resource("db", Role::Secondary);
  PromoterOptResource third;
  third.preferred_nodes = {"x", "y", "z"};  // this node is not listed: position 3
  PromoterOptResource frozen;
  frozen.on_quorum_loss = QuorumLossPolicy::Freeze;

  const std::vector<Scenario> scenarios = {
      {"a rising edge starts at once and again every 20 s while promotable",
       {"web"},
       {},
       100s,
       [&](auto& c) {
         // The latest start is first assumed 21 s before time 0, so this edge starts at once. The
         // name then stays a candidate for the ticks, and 22.0 is the first with at least 20 s
         // behind it (20.5).
         c.deliver(1500ms, may_promote(web));
         // Withdraws the candidate before 62 s, when the next start would be due; the close at 70
         // s leaves time to see that it does not come.
         c.deliver(50s, may_promote(web, true, false));
         c.close(70s);
       },
       // 21.0 is 19.5 s after the start, too fast; 42.0 is exactly 20 s.
       {"1.500 web start", "22.000 web start", "42.000 web start"}},
      {"the second of two resources promotable together waits for the tick",
       {"db", "web"},
       {},
       100s,
       [&](auto& c) {
         c.deliver(1500ms, may_promote(web));
         // No time has passed since web's start, so db only becomes a candidate. It could start
         // from 21.5 s on, hence the whole-second tick at 22.
         c.deliver(1500ms, may_promote(db));
         // Leaves db as the only candidate at 22 s.
         c.deliver(3s, may_promote(web, true, false));
         c.close(30s);
       },
       {"1.500 web start", "22.000 db start"}},
      {"position 3 sleeps 3 s before every start and needs 17 s since the last",
       {"web"},
       third,
       100s,
       [&](auto& c) {
         // The edge at 1.5 plus 3 s of sleep gives 4.5. The ticks missed meanwhile become one at
         // 4.5, and later ones fall on the half second. At 20.5 the sum 16 + 3 is short of 20 s;
         // at 21.5 it is 17 + 3, so the sleep begins and the start follows at 24.5.
         c.deliver(1500ms, may_promote(web));
         c.close(30s);
       },
       {"4.500 web start", "24.500 web start"}},
      {"set up on a young monotonic clock, the first start waits 20 s",
       {"web"},
       {},
       5s,
       [&](auto& c) {
         // On a clock standing at 5 s the set-up time itself counts as the latest start, so this
         // edge comes 18.5 s too early and a tick has to do the start.
         c.deliver(1500ms, may_promote(web));
         c.close(25s);
       },
       {"20.000 web start"}},
      {"create, destroy and other resources' updates are dropped",
       {"web"},
       {},
       100s,
       [&](auto& c) {
         // The new state says promotable, so had the event counted, web would have started before
         // the close.
         c.deliver(1s, zundar::testing::resource_update(web, {}, {Role::Secondary, true, 0},
                                                        velk::EventType::Create));
         c.deliver(2s, zundar::testing::resource_update(web, {}, {Role::Secondary, true, 0},
                                                        velk::EventType::Destroy));
         c.deliver(3s, may_promote(resource("other", Role::Secondary)));
         c.close(30s);
       },
       {}},
      {"an Exists update from the replay is an edge like a Change",
       {"web"},
       {},
       100s,
       [&](auto& c) {
         c.deliver(1500ms, zundar::testing::resource_update(web, {}, {Role::Secondary, true, 0},
                                                            velk::EventType::Exists));
         c.close(10s);
       },
       {"1.500 web start"}},
      {"quorum loss stops under shutdown, not under freeze; a peer's promotion migrates",
       {"db", "web"},
       {},
       100s,
       [&](auto& c) {
         c.deliver(2s, quorum_lost("web"));
         c.deliver(3s, peer_primary("db"));
         c.close(4s);
       },
       {"2.000 web stop", "3.000 db migrate_to node-b"}},
      {"quorum loss under freeze stops nothing",
       {"web"},
       frozen,
       100s,
       [&](auto& c) {
         c.deliver(2s, quorum_lost("web"));
         c.close(4s);
       },
       {}},
      {"a section without resources drops everything",
       {},
       {},
       100s,
       [&](auto& c) {
         c.deliver(1s, may_promote(web));
         c.close(30s);
       },
       {}},
  };
  for (const auto& s : scenarios) {
    // A new world for each scenario keeps clock, journal and latest start apart. The script has to
    // be queued before run, which returns here on its close.
    SimWorld world(s.origin);
    s.script(*world.clock);
    run(world, config(s.resources, s.opts));
    EXPECT_EQ(without_monitors(world.agents.journal), s.expected) << s.what;
  }
}

TEST(PromoterLoop, MonitorsEveryListEveryFiveSeconds) {
  SimWorld world;
  world.clock->close(16s);
  run(world, config({"db", "web"}));
  auto monitors = world.agents.of("monitor");
  // The sort is by text, so the 10 s and 15 s entries come before those at 5 s. It also frees the
  // test from the order of the lists within one tick.
  std::sort(monitors.begin(), monitors.end());
  EXPECT_EQ(monitors, (std::vector<std::string>{"10.000 db monitor", "10.000 web monitor",
                                                "15.000 db monitor", "15.000 web monitor",
                                                "5.000 db monitor", "5.000 web monitor"}));
}

TEST(PromoterLoop, TicksMissedWhileBusyDoNotPileUp) {
  // The monitor at 5 s blocks the thread for a minute: afterwards one monitor
  // tick and one promotion tick are taken at once, the next a period later.
  SimWorld world;
  // The first monitor alone uses up the 60 s; otherwise the one at 65 s would rule out another at
  // 70 s.
  world.agents.takes["web monitor"] = 60s;
  world.clock->deliver(1500ms, may_promote(resource("web", Role::Secondary)));
  world.clock->close(71500ms);
  Capture cap;
  run(world, config({"web"}));
  auto journal = world.agents.journal;
  std::sort(journal.begin(), journal.end());
  EXPECT_EQ(journal,
            (std::vector<std::string>{"1.500 web start", "5.000 web monitor", "65.000 web monitor",
                                      "65.000 web start", "70.000 web monitor"}));
  // The promotion tick due at 5 s is not among them: the monitor goes first, so that tick is taken
  // at 65 s, 63.5 s after the last start, and starts web.
  size_t too_fast = 0;
  for (const auto& r : cap.records()) {
    if (r.message ==
        "got may_promote but start interval for 'web' too fast (we may promote, but we don't)") {
      ++too_fast;
    }
  }
  // 2 to 4 before the monitor, 66 to 71 after it (65 started).
  EXPECT_EQ(too_fast, 3u + 6u);
}

TEST(PromoterLoop, StopsAfterTheOperationDuringWhichTheDaemonStops) {
  SimWorld world;
  world.agents.on_call = [&](const std::string& call) {
    // The flag goes up while the start is under way, so the start still reaches the journal and
    // the loop has to notice the flag afterwards.
    if (call == "web start") world.aborted = true;
  };
  world.clock->deliver(1500ms, may_promote(resource("web", Role::Secondary)));
  // Would add "2.000 web stop" if the loop took one more update.
  world.clock->deliver(2s, quorum_lost("web"));
  world.clock->close(60s);
  Capture cap;
  run(world, config({"web"}));
  EXPECT_EQ(world.agents.journal, std::vector<std::string>{"1.500 web start"});
  EXPECT_TRUE(cap.contains("promoter plugin: abort signalled, stopping loop"));
}

TEST(PromoterLoop, AStopDuringADelayEndsItAndStartsNothing) {
  const auto web = resource("web", Role::Secondary);
  PromoterOptResource third;
  third.preferred_nodes = {"x", "y", "z"};  // position 3: 3 s before every start
  PromoterOptResource for_ever = third;
  // 4294967295 times 3 s fits a 64-bit count of milliseconds but not a signed one of nanoseconds,
  // which ends near 292 years.
  for_ever.sleep_before_promote_factor = UINT32_MAX;  // about 400 years
  struct Case {
    const char* what;
    PromoterOptResource opts;
    // The edge's delay runs from 1.5 to 4.5 s, and at exactly 4.5 s the stop still wins. The
    // tick's delay runs from 21.5 to 24.5 s, so 23 s falls inside it.
    promoter::Millis stop;
    std::vector<std::string> expected;  // the journal without the monitors
  } cases[] = {
      {"during the rising edge's delay", third, 3s, {}},
      {"at the very end of the rising edge's delay", third, 4500ms, {}},
      {"during the promotion tick's delay", third, 23s, {"4.500 web start"}},
      {"during a delay of centuries", for_ever, 10s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimWorld world;
    world.clock->deliver(1500ms, may_promote(web));
    world.clock->stop(c.stop);
    world.clock->close(60s);
    Capture cap;
    run(world, config({"web"}, c.opts));
    EXPECT_EQ(without_monitors(world.agents.journal), c.expected);
    // The clock standing at the stop shows that the sleep was cut short there and did not run out.
    EXPECT_EQ(world.clock->t(), c.stop);
    EXPECT_TRUE(cap.contains("run: resource 'web' not started, the daemon is stopping"));
    EXPECT_TRUE(cap.contains("promoter plugin: abort signalled, stopping loop"));
  }
}

TEST(PromoterLoop, TheMachinesClockSleepsTheWholeDelayWhileTheDaemonRuns) {
  // The daemon's stop ending a real sleep is tested with the abort event,
  // which is set once per process.
  promoter::SteadyClock clock;
  const auto before = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms));
  // Only a lower bound, since the system may wake the thread late.
  EXPECT_GE(clock.now() - before, 20ms);
  EXPECT_TRUE(clock.sleep_for(0ms));
}

TEST(PromoterLoop, AClosedChannelEndsTheLoopOnlyAfterTheRunningStart) {
  SimWorld world;
  world.agents.takes["web start"] = 10s;
  world.clock->deliver(1500ms, may_promote(resource("web", Role::Secondary)));
  world.clock->close(5s);
  run(world, config({"web"}));
  EXPECT_EQ(world.agents.of("start"), std::vector<std::string>{"1.500 web start"});
  // The start runs from 1.5 to 11.5 s; the close at 5 s falls within it and does not cut it short.
  EXPECT_GE(world.clock->t(), 11500ms);
}

TEST(PromoterLoop, AListThatCannotBeBuiltEndsRunBeforeAnyUpdate) {
  SimWorld world;
  // Lists are built in name order: a succeeds, db throws and web is not reached.
  world.agents.rejected["db"] = "Malformed OCF string: ocf:ostrel:velk";
  world.clock->deliver(1s, may_promote(resource("a", Role::Secondary)));
  world.clock->close(30s);
  try {
    run(world, config({"a", "db", "web"}));
    FAIL() << "run returned";
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "Malformed OCF string: ocf:ostrel:velk");
    EXPECT_EQ(e.chain().size(), 1u);
  }
  EXPECT_EQ(world.agents.built, std::vector<std::string>{"a"});
  EXPECT_TRUE(world.agents.journal.empty());
  EXPECT_EQ(world.clock->t(), 0ms);
}

TEST(PromoterLoop, InitialLastStartOnAYoungClock) {
  using promoter::Instant;
  // An instant 21 s back lies beyond the 20 s interval, so a first edge may start at once. Below
  // 21 s the subtraction would pass the clock's zero, so now itself is returned: 20.999 stays
  // 20.999.
  EXPECT_EQ(promoter::initial_last_start(Instant(100s)), Instant(79s));
  EXPECT_EQ(promoter::initial_last_start(Instant(21s)), Instant(0s));
  EXPECT_EQ(promoter::initial_last_start(Instant(20999ms)), Instant(20999ms));
}
