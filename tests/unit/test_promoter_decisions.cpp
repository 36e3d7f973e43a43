// What one update of a managed resource makes the promoter do.
#include <gtest/gtest.h>

#include "plugin/promoter/decisions.hpp"
#include "promoter_sim.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using namespace std::chrono_literals;
using zundar::log::Capture;
using zundar::plugin::promoter::PreferredNodesPolicy;
using zundar::plugin::promoter::PromoterConfig;
using zundar::plugin::promoter::PromoterOptResource;
using zundar::plugin::promoter::PromoterState;
using zundar::plugin::promoter::QuorumLossPolicy;
using zundar::testing::SimList;
using zundar::testing::SimWorld;
namespace velk = zundar::velk;
namespace promoter = zundar::plugin::promoter;
using DS = velk::DiskState;
using velk::Role;

namespace {

// One resource "r0" with `opts`, its list and the promoter's state, with the
// latest start `since_start` back.
struct Decide {
  // Has to stay declared before list and env, which are built from it: members are initialised in
  // the order of declaration.
  SimWorld world;
  PromoterConfig cfg;
  PromoterState state;
  SimList list{world.agents, "r0"};
  promoter::Collaborators env = world.collaborators();

  // The default of 21 s is past the 20 s start interval, so a start is refused as too fast only in
  // a test that passes a shorter time.
  explicit Decide(PromoterOptResource opts = {}, promoter::Millis since_start = 21s) {
    cfg.resources["r0"] = std::move(opts);
    state.last_start = world.clock->now() - since_start;
  }
  // Handles one update to its end, delay included. State, clock and journal carry over, so several
  // calls on one object form a sequence.
  void operator()(const zundar::plugin::SharedUpdate& u) {
    promoter::process_velk_event(u, cfg, state, list, env);
  }
  const std::vector<std::string>& journal() const { return world.agents.journal; }
};

// sleep_before_promote_factor keeps its default here; the expected delays count on that being 1.
PromoterOptResource opts_with(std::vector<std::string> preferred = {},
                              QuorumLossPolicy q = QuorumLossPolicy::Shutdown,
                              PreferredNodesPolicy p = PreferredNodesPolicy::Always) {
  PromoterOptResource o;
  o.preferred_nodes = std::move(preferred);
  o.on_quorum_loss = q;
  o.preferred_nodes_policy = p;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// The delay before a start

struct DelayCase {
  const char* what;
  // When this is empty, the answer of the admin tool in backing is used instead.
  std::vector<DS> disks;
  std::vector<std::string> preferred;
  QuorumLossPolicy policy;
  // Role of this node in the snapshot; it decides whether Freeze adds its 2 s.
  Role role;
  uint32_t factor;
  std::optional<std::vector<std::string>> backing;  // absent: the tool fails
  uint64_t expected_ms;
};

TEST(PromotionDelay, FromDisksPositionFreezeAndFactor) {
  using Q = QuorumLossPolicy;
  const std::vector<std::string> abc = {"a", "b", "c"};
  // The delay in seconds is (worst disk + position in preferred + 2 for Freeze while Secondary) *
  // factor. UpToDate counts 0, Consistent 1, Outdated 2, Inconsistent 3, Diskless and DUnknown 6.
  // A node missing from the list gets the list's length as its position. Outdated at position 1
  // with factor 2 is thus (2 + 1) * 2 = 6 s. With no device, one line that is exactly "none"
  // counts 6; " none" with its space does not match, and a failing tool counts 0.
  const std::vector<DelayCase> cases = {
      {"all up to date, first",
       {DS::UpToDate},
       {"node-a", "b"},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       0},
      {"worst disk counts, position 1, factor 2",
       {DS::UpToDate, DS::Outdated},
       {"x", "node-a"},
       Q::Shutdown,
       Role::Secondary,
       2,
       std::vector<std::string>{},
       6000},
      {"freeze while Secondary adds 2 s",
       {DS::UpToDate},
       {},
       Q::Freeze,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       2000},
      {"freeze while Primary adds nothing",
       {DS::UpToDate},
       {},
       Q::Freeze,
       Role::Primary,
       1,
       std::vector<std::string>{},
       0},
      {"consistent",
       {DS::Consistent},
       {},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       1000},
      {"inconsistent",
       {DS::Inconsistent},
       {},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       3000},
      {"diskless and unknown count 6",
       {DS::Diskless, DS::DUnknown},
       {},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       6000},
      {"node missing from three entries",
       {DS::UpToDate},
       abc,
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{},
       3000},
      {"factor 0", {DS::Failed}, abc, Q::Freeze, Role::Secondary, 0, std::vector<std::string>{}, 0},
      {"no device, tool says none",
       {},
       {},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{"/dev/x", "none"},
       6000},
      {"no device, tool names a disk",
       {},
       {},
       Q::Shutdown,
       Role::Secondary,
       1,
       std::vector<std::string>{"/dev/x", " none"},
       0},
      {"no device, tool fails", {}, {}, Q::Shutdown, Role::Secondary, 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SimWorld world;
    world.backing = c.backing;
    auto env = world.collaborators();
    const auto r = zundar::testing::resource("r0", c.role, c.disks);
    EXPECT_EQ(promoter::get_sleep_before_promote_ms(r, c.preferred, c.policy, c.factor, env),
              c.expected_ms)
        << c.what;
  }
}

TEST(PromotionDelay, NodeNameThatCannotBeReadCountsAsFirst) {
  SimWorld world;
  // A readable but unlisted name would give 2, the length of the list. An unreadable one gives 0,
  // so this failure is logged and does not delay the start.
  world.node.clear();
  auto env = world.collaborators();
  Capture cap;
  EXPECT_EQ(promoter::get_preferred_nodes_sleep_s({"a", "b"}, env), 0u);
  EXPECT_TRUE(cap.contains(
      "Could not determine 'uname -n': 'hostname' not executed successfully, stdout: '', "
      "stderr: ''"));
  // env was taken before this change and still sees the new name, so the name is looked up at the
  // call.
  world.node = "b";
  EXPECT_EQ(promoter::get_preferred_nodes_sleep_s({"a", "b"}, env), 1u);
  EXPECT_EQ(promoter::get_preferred_nodes_sleep_s({}, env), 0u);
}

TEST(PromotionDelay, SaturatesInsteadOfWrapping) {
  constexpr uint64_t kMax = UINT64_MAX;
  // Plain 64-bit arithmetic would wrap to 3 here and to 384 in the next line, turning a huge delay
  // into almost none.
  EXPECT_EQ(promoter::sat_add(kMax - 1, 5), kMax);
  EXPECT_EQ(promoter::sat_mul(kMax / 1000 + 1, 1000), kMax);
  EXPECT_EQ(promoter::sat_mul(0, kMax), 0u);
  EXPECT_EQ(promoter::sat_mul(3, 1000), 3000u);
  // A delay at the end of the range is never "short enough to be too fast".
  const promoter::Instant now(100s);
  EXPECT_FALSE(promoter::start_too_fast(now, now, kMax));
  // Millis counts in a signed type, where a bare cast of UINT64_MAX would give -1 ms, so the value
  // is clamped to the largest count.
  EXPECT_EQ(promoter::as_millis(kMax).count(), std::numeric_limits<promoter::Millis::rep>::max());
}

TEST(PromotionDelay, StartIntervalIsStrictlyLessThanTwentySeconds) {
  const promoter::Instant last(100s);
  // The test is time since the last start plus the coming delay < 20 s: 10 + 5 and 19.999 + 0 are
  // too fast, 20 + 0 and 10 + 10 are not. The delay counts because the start happens only after
  // it.
  EXPECT_TRUE(promoter::start_too_fast(last + 10s, last, 5000));
  EXPECT_TRUE(promoter::start_too_fast(last + 19999ms, last, 0));
  EXPECT_FALSE(promoter::start_too_fast(last + 20s, last, 0));
  EXPECT_FALSE(promoter::start_too_fast(last + 10s, last, 10000));
}

// ---------------------------------------------------------------------------
// Resource updates

TEST(PromoterDecisions, RisingEdgeStartsAfterTheDelay) {
  // SimWorld calls this node node-a by default, so it stands first in the list and the delay is 0.
  Decide d(opts_with({"node-a"}));
  Capture cap;
  d(zundar::testing::may_promote(zundar::testing::resource("r0", Role::Secondary)));
  EXPECT_TRUE(cap.contains("run: resource 'r0' may promote after 0ms"));
  // A zero delay does not reach the clock's sleep at all.
  EXPECT_TRUE(d.world.clock->sleeps.empty());
  EXPECT_EQ(d.journal(), std::vector<std::string>{"0.000 r0 start"});
  EXPECT_EQ(d.state.last_start, d.world.clock->now());
  // The name stays in the set after the start, which lets later ticks start the resource again.
  EXPECT_TRUE(d.state.may_promote.count("r0"));
}

TEST(PromoterDecisions, RisingEdgeTooSoonAfterTheLastStartWaitsForTheTick) {
  // 10 s after the latest start: 5 s of delay is too fast, 12 s is not.
  {
    // node-a stands at position 4, so 10 + 4 = 14 s is under the 20 s and the start is refused.
    Decide d(opts_with({"x", "y", "z", "v", "node-a"}), 10s);
    Capture cap;
    d(zundar::testing::may_promote(zundar::testing::resource("r0", Role::Secondary)));
    EXPECT_TRUE(cap.contains("got may_promote but start interval for 'r0' too fast"));
    EXPECT_TRUE(d.journal().empty());
    // Refused, yet kept as a candidate; without the name no tick would make up for this edge.
    EXPECT_TRUE(d.state.may_promote.count("r0"));
  }
  {
    // Position 6 times factor 2 gives 12 s of delay, and 10 + 12 = 22 s is enough.
    PromoterOptResource o = opts_with({"x", "y", "z", "v", "w", "u", "node-a"});
    o.sleep_before_promote_factor = 2;
    Decide d(o, 10s);
    Capture cap;
    d(zundar::testing::may_promote(zundar::testing::resource("r0", Role::Secondary)));
    EXPECT_TRUE(cap.contains("run: resource 'r0' may promote after 12000ms"));
    EXPECT_EQ(d.world.clock->sleeps, std::vector<promoter::Millis>{12s});
    EXPECT_EQ(d.journal(), std::vector<std::string>{"12.000 r0 start"});
    // The time is taken after the delay, not at the edge; otherwise the next start could come up
    // to 12 s too early.
    EXPECT_EQ(d.state.last_start, d.world.clock->now());
  }
}

TEST(PromoterDecisions, FailedStartIsLoggedAndTheNameStays) {
  Decide d;
  d.world.agents.fails.insert("r0 start");
  Capture cap;
  d(zundar::testing::may_promote(zundar::testing::resource("r0", Role::Secondary)));
  EXPECT_TRUE(cap.contains("Couldn't start OCF resource r0 error is r0 start failed"));
  // The failure goes no further than the log, and the kept name lets a later tick try again.
  EXPECT_TRUE(d.state.may_promote.count("r0"));
}

TEST(PromoterDecisions, MayPromoteMembershipFollowsEveryResourceUpdate) {
  using zundar::testing::may_promote;
  const auto r = zundar::testing::resource("r0", Role::Secondary);
  Decide d;
  d(may_promote(r, true, true));  // no edge: nothing starts
  EXPECT_TRUE(d.state.may_promote.count("r0"));
  EXPECT_TRUE(d.journal().empty());
  d(may_promote(r, true, false));
  EXPECT_FALSE(d.state.may_promote.count("r0"));
  // Put back by hand so that the false-to-false update below shows that the new value decides, not
  // a falling edge.
  d.state.may_promote.insert("r0");
  d(may_promote(r, false, false));
  EXPECT_FALSE(d.state.may_promote.count("r0"));
  EXPECT_TRUE(d.journal().empty());
}

TEST(PromoterDecisions, ForcedSecondaryStopsOnlyUnderFreeze) {
  using zundar::testing::resource_update;
  const auto r = zundar::testing::resource("r0", Role::Primary);
  // The second value is may_promote. It is false on both sides, so there is no rising edge and
  // only the role changes.
  const velk::ResourceUpdateState primary{Role::Primary, false, 0};
  const velk::ResourceUpdateState secondary{Role::Secondary, false, 0};
  {
    Decide d(opts_with({}, QuorumLossPolicy::Shutdown));
    d(resource_update(r, primary, secondary));
    EXPECT_TRUE(d.journal().empty());
  }
  {
    Decide d(opts_with({}, QuorumLossPolicy::Freeze));
    Capture cap;
    d(resource_update(r, primary, secondary));
    EXPECT_TRUE(
        cap.contains("resource 'r0' got forced to Secondary while frozen, stopping services"));
    EXPECT_EQ(d.journal(), std::vector<std::string>{"0.000 r0 stop"});
  }
  {
    // At once a rising edge and a demotion: only the start.
    Decide d(opts_with({}, QuorumLossPolicy::Freeze));
    // The edge takes precedence over the demotion. The 2 s are Freeze's extra for a Secondary, so
    // the delay follows the role after the change, although r was built as Primary.
    d(resource_update(r, primary, {Role::Secondary, true, 0}));
    EXPECT_EQ(d.journal(), std::vector<std::string>{"2.000 r0 start"});
  }
}

// ---------------------------------------------------------------------------
// Device updates: quorum

namespace {
// The role goes into the snapshot, where it decides whether a regained quorum leads to a thaw.
zundar::plugin::SharedUpdate quorum(bool old, bool now, Role role) {
  velk::DevicePluginUpdate u{velk::EventType::Change, "", 0, {}, {}, {}};
  u.resource_name = "r0";
  u.old.quorum = old;
  u.new_.quorum = now;
  u.resource = zundar::testing::resource("r0", role);
  return std::make_shared<const velk::PluginUpdate>(u);
}
}  // namespace

TEST(PromoterDecisions, QuorumLossUnderEachPolicy) {
  {
    Decide d(opts_with({}, QuorumLossPolicy::Shutdown));
    Capture cap;
    d(quorum(true, false, Role::Primary));
    EXPECT_TRUE(cap.contains("run: resource 'r0' lost quorum"));
    EXPECT_EQ(d.journal(), std::vector<std::string>{"0.000 r0 stop"});
    d(quorum(false, true, Role::Primary));  // regained under shutdown: nothing
    EXPECT_EQ(d.journal().size(), 1u);
  }
  {
    Decide d(opts_with({}, QuorumLossPolicy::Freeze));
    Capture cap;
    d(quorum(true, false, Role::Primary));
    EXPECT_TRUE(cap.contains("run: resource 'r0' lost quorum"));
    EXPECT_TRUE(cap.contains("Freezing not supported on Windows"));
    // This has to come before the Primary update: cap collects the messages of the whole block, so
    // the check for an absent message holds only until that one is logged.
    d(quorum(false, true, Role::Secondary));
    EXPECT_FALSE(cap.contains("resource 'r0' gained quorum, thawing Primary"));
    d(quorum(false, true, Role::Primary));
    EXPECT_TRUE(cap.contains("resource 'r0' gained quorum, thawing Primary"));
    EXPECT_TRUE(cap.contains("Thawing not supported on Windows"));
    // Under Freeze both the loss and the return of quorum end in log messages; no agent operation
    // is run.
    EXPECT_TRUE(d.journal().empty());
  }
}

// ---------------------------------------------------------------------------
// Peer-device updates: the preferred node takes the resource back

namespace {

struct FailbackCase {
  const char* what;
  std::vector<std::string> preferred;
  PreferredNodesPolicy policy;
  Role role;
  DS old_disk, new_disk;
  std::string peer_conn;  // empty: the snapshot lacks the peer device
  std::string node;       // empty: the node name cannot be read
  bool stops;
  const char* message;  // expected log message, or null
};

// The update is given ids but no peer name, so the name has to come from the peer device in the
// snapshot. Both places must therefore use the same peer_node_id 2 and volume 0.
zundar::plugin::SharedUpdate peer_disk(const FailbackCase& c) {
  velk::Resource r = zundar::testing::resource("r0", c.role);
  if (!c.peer_conn.empty()) {
    velk::Connection conn;
    conn.name = "r0";
    conn.peer_node_id = 2;
    conn.conn_name = c.peer_conn;
    velk::PeerDevice pd;
    pd.name = "r0";
    pd.peer_node_id = 2;
    pd.volume = 0;
    pd.conn_name = c.peer_conn;
    pd.peer_disk_state = c.new_disk;
    // push_back copies, so pd has to be complete before it goes into conn, and conn before it goes
    // into r.
    conn.peerdevices.push_back(pd);
    r.connections.push_back(conn);
  }
  velk::PeerDevicePluginUpdate u{velk::EventType::Change, "", 0, 0, {}, {}, {}};
  u.resource_name = "r0";
  u.volume = 0;
  u.peer_node_id = 2;
  u.old.peer_disk_state = c.old_disk;
  u.new_.peer_disk_state = c.new_disk;
  u.resource = r;
  return std::make_shared<const velk::PluginUpdate>(u);
}

}  // namespace

TEST(PromoterDecisions, PreferredPeerUpToDateStopsThePrimary) {
  using P = PreferredNodesPolicy;
  const std::vector<std::string> ab = {"node-b", "node-a"};
  // A stop needs this node to be Primary, the policy Always, the peer's disk changing to UpToDate,
  // and the peer listed ahead of this node. A node outside the list gets the list's length as its
  // position, so with {"node-b"} the peer's 0 beats this node's 1. Names have to match in case,
  // and an unreadable node name stops nothing.
  const std::vector<FailbackCase> cases = {
      {"earlier peer", ab, P::Always, Role::Primary, DS::Outdated, DS::UpToDate, "node-b", "node-a",
       true,
       "run: resource 'r0' has a new preferred node ('node-b'), stopping services locally "
       "('node-a')"},
      {"this node outside the list",
       {"node-b"},
       P::Always,
       Role::Primary,
       DS::Inconsistent,
       DS::UpToDate,
       "node-b",
       "node-a",
       true,
       nullptr},
      {"later peer",
       {"node-a", "node-b"},
       P::Always,
       Role::Primary,
       DS::Outdated,
       DS::UpToDate,
       "node-b",
       "node-a",
       false,
       nullptr},
      {"start-only", ab, P::StartOnly, Role::Primary, DS::Outdated, DS::UpToDate, "node-b",
       "node-a", false, nullptr},
      {"this node Secondary", ab, P::Always, Role::Secondary, DS::Outdated, DS::UpToDate, "node-b",
       "node-a", false, nullptr},
      {"no preferred nodes",
       {},
       P::Always,
       Role::Primary,
       DS::Outdated,
       DS::UpToDate,
       "node-b",
       "node-a",
       false,
       nullptr},
      {"already up to date", ab, P::Always, Role::Primary, DS::UpToDate, DS::UpToDate, "node-b",
       "node-a", false, nullptr},
      {"peer not up to date", ab, P::Always, Role::Primary, DS::Outdated, DS::Consistent, "node-b",
       "node-a", false, nullptr},
      {"peer device missing", ab, P::Always, Role::Primary, DS::Outdated, DS::UpToDate, "",
       "node-a", false, "Could not find peer device for resource 'r0'"},
      {"peer not listed", ab, P::Always, Role::Primary, DS::Outdated, DS::UpToDate, "node-c",
       "node-a", false, "Peer 'node-c' was not found in preferred_nodes, continue"},
      {"peer name differs in case", ab, P::Always, Role::Primary, DS::Outdated, DS::UpToDate,
       "NODE-B", "node-a", false, "Peer 'NODE-B' was not found in preferred_nodes, continue"},
      {"node name unreadable", ab, P::Always, Role::Primary, DS::Outdated, DS::UpToDate, "node-b",
       "", false,
       "Could not determine 'uname -n': 'hostname' not executed successfully, stdout: '', "
       "stderr: ''"},
  };
  for (const auto& c : cases) {
    Decide d(opts_with(c.preferred, QuorumLossPolicy::Shutdown, c.policy));
    d.world.node = c.node;
    Capture cap;
    d(peer_disk(c));
    // Only the number of operations is compared, so a stop case must leave exactly one entry in
    // the journal.
    EXPECT_EQ(d.journal().size(), c.stops ? 1u : 0u) << c.what;
    // Null leaves the log unchecked; it does not demand that nothing was logged.
    if (c.message) {
      EXPECT_TRUE(cap.contains(c.message)) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Connection updates: peers' role changes reach the agents

TEST(PromoterDecisions, PeerRoleChangesReachTheAgents) {
  struct Case {
    Role old_role, new_role;
    std::vector<std::string> journal;
  };
  // Both ends of the change count: only Secondary to Primary is a migration here, and only Primary
  // to Unknown a lost node. Unknown to Primary and Secondary to Unknown reach no agent.
  const std::vector<Case> cases = {
      {Role::Secondary, Role::Primary, {"0.000 r0 migrate_to node-b-new"}},
      {Role::Primary, Role::Unknown, {"0.000 r0 node_lost node-b-old"}},
      {Role::Secondary, Role::Unknown, {}},
      {Role::Unknown, Role::Primary, {}},
  };
  for (const auto& c : cases) {
    velk::ConnectionPluginUpdate u{velk::EventType::Change, "", 0, {}, {}, {}};
    u.resource_name = "r0";
    u.peer_node_id = 2;
    u.old.peer_role = c.old_role;
    // Different names on the two sides show which one is passed on: node_lost gets the old name,
    // migrate_to the new one.
    u.old.conn_name = "node-b-old";
    u.new_.peer_role = c.new_role;
    u.new_.conn_name = "node-b-new";
    u.resource = zundar::testing::resource("r0", Role::Primary);
    Decide d;
    d(std::make_shared<const velk::PluginUpdate>(u));
    EXPECT_EQ(d.journal(), c.journal) << c.old_role.name() << " -> " << c.new_role.name();
  }
}

// ---------------------------------------------------------------------------
// The admin tool's backing devices

TEST(BackingDevices, LinesOfTheToolWithTheResourceAsOneArgument) {
  zundar::testing::Fakes fakes;
  // A section is picked by the call's arguments, with * for the rest. The doubled backslashes
  // reach the script as escapes, so the fake tool prints a line ended by CR LF, one by LF, a blank
  // line and a last one without a line end.
  fakes.scenario("velkadm",
                 "[sh-ll-dev r0]\noutn /dev/sdb\\r\\nnone\\n\\nlast\n"
                 "[sh-ll-dev empty]\n"
                 "[sh-ll-dev *]\nexit 10\n");
  // The CR goes with the line end, the blank line stays as an empty entry, and the unterminated
  // "last" still counts.
  EXPECT_EQ(promoter::get_backing_devices("r0"),
            (std::vector<std::string>{"/dev/sdb", "none", "", "last"}));
  // No output gives no entries, not a single empty one.
  EXPECT_TRUE(promoter::get_backing_devices("empty").empty());
  // This name matches only the * section, whose exit code 10 becomes the exception.
  EXPECT_THROW(promoter::get_backing_devices("x; rm -rf $HOME"), zundar::Error);
  // The recorded call shows the name as one quoted argument: the semicolon begins no second
  // command and $HOME stays as typed.
  EXPECT_EQ(fakes.calls().back(), "velkadm \"sh-ll-dev\" \"x; rm -rf $HOME\"");
}
