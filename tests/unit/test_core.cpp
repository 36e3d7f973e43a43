/*
 * Runs Core over events2 lines parsed from text and checks what the plugins are sent, in which
 * order, and which CoreExit ends the run. A test puts sender ends into a PluginMap, queues
 * EventUpdates on a second channel, calls run on its own thread and drains the plugin receivers
 * afterwards, so no timing is involved. Each input must hold something that ends the run: a
 * control message, the loss of the senders, a failing send or a stop request. core.resources
 * outlives a run, which the replay tests build on. The last test covers ControlRequests alone.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/events.hpp"
#include "main/core.hpp"

using zundar::Core;
using zundar::CoreExit;
using zundar::events::EventUpdate;
using zundar::plugin::PluginCfg;
using zundar::plugin::PluginMap;
using zundar::plugin::PluginStarted;
using zundar::plugin::PluginThread;
using zundar::plugin::PluginType;
using zundar::plugin::SharedUpdate;

namespace {

EventUpdate ev(std::string_view line) { return zundar::events::parse_events2_line(line); }

// "Variant EventType name" of an update, plus the resource's device count in
// the snapshot.
std::string describe(const SharedUpdate& u) {
  return fmt::format("{} {} {} d{}", u->variant_name(), u->event_type(), u->get_name(),
                     u->resource().devices.size());
}

// Takes what is queued now and never waits: an empty channel and a disconnected one both end the
// loop. Call it only after the run has returned, or messages may be missed.
std::vector<std::string> drain(zundar::Receiver<SharedUpdate>& rx) {
  std::vector<std::string> out;
  std::optional<SharedUpdate> u;
  while (rx.try_recv(u) == zundar::RecvStatus::Value) out.push_back(describe(*u));
  return out;
}

PluginCfg key(const std::string& id, PluginType t) {
  if (t == PluginType::Change) {
    zundar::plugin::debugger::DebuggerConfig c;
    c.id = id;
    return c;
  }
  zundar::plugin::prometheus::PrometheusConfig c;
  c.id = id;
  return c;
}

// With is_new set, the next run first replays the resources it already knows to this plugin. The
// sender comes by value, so a test that passes its own tx still holds one and the channel stays
// connected.
void add(PluginMap& m, const std::string& id, PluginType t, zundar::Sender<SharedUpdate> tx,
         bool is_new = true) {
  m.insert_or_assign(key(id, t), PluginStarted(std::move(tx), PluginThread{}, is_new, t));
}

// Feeds `lines` and a Stop to one run.
CoreExit run_lines(Core& core, const PluginMap& started, const std::vector<std::string>& lines) {
  // tx lives until this function returns, so it is the Stop queued last, not a disconnect, that
  // ends the run.
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  for (const auto& l : lines) tx.send(ev(l));
  tx.send(EventUpdate(EventUpdate::Stop{}));
  return core.run(rx, started);
}

}  // namespace

TEST(Core, ChangePluginsFirstAndEveryEventReachesEventPlugins) {
  // Both plugins share one channel, so the order of all sends is visible.
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  PluginMap started;
  add(started, "change", PluginType::Change, tx);
  add(started, "event", PluginType::Event, tx);
  Core core;
  EXPECT_EQ(run_lines(core, started,
                      {"exists resource name:r0 role:Secondary",
                       "exists resource name:r0 role:Secondary",  // merges nothing
                       "create device name:r0 volume:0 disk:UpToDate",
                       "change device name:r0 volume:0 disk:UpToDate minor:5",  // not watched
                       "exists path name:r0 peer-node-id:1 conn-name:b local:ipv4:10.0.0.1:7789 "
                       "peer:ipv4:10.0.0.2:7789 established:yes",
                       "destroy device name:r0 volume:0",
                       "destroy device name:r1 volume:0"}),  // unknown resource and device
            CoreExit::Stop);
  // Seven lines make ten messages: one ResourceOnly per line for the Event plugin, plus Resource
  // Exists, Device Create and Device Destroy for the Change plugin. The repeated resource line and
  // the minor change give the Change plugin nothing. A ResourceOnly for a device or path line says
  // Change, whatever the line's own verb. Device Destroy shows d0 because its snapshot is taken
  // after the removal.
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{"Resource Exists r0 d0", "ResourceOnly Exists r0 d0",
                                      "ResourceOnly Exists r0 d0", "Device Create r0 d1",
                                      "ResourceOnly Change r0 d1", "ResourceOnly Change r0 d1",
                                      "ResourceOnly Change r0 d1", "Device Destroy r0 d0",
                                      "ResourceOnly Change r0 d0", "ResourceOnly Change r1 d0"}));
  // The device event for an unknown resource added it.
  ASSERT_TRUE(core.resources.contains("r1"));
  EXPECT_EQ(core.resources.at("r1"), zundar::velk::Resource::with_name("r1"));
}

TEST(Core, ResourceDestroyReportsTheOldSnapshotAndRemovesTheResource) {
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  PluginMap started;
  add(started, "change", PluginType::Change, tx);
  add(started, "event", PluginType::Event, tx);
  Core core;
  run_lines(core, started,
            {"exists resource name:r0 role:Primary", "exists device name:r0 volume:0",
             "destroy resource name:r0", "destroy resource name:ghost"});
  const auto got = drain(rx);
  // The two exists lines give two messages each and so do the two destroys, eight in all; the last
  // four belong to the destroys. Unlike a device's destroy, that of r0 still counts its device
  // (d1), and the unknown ghost is reported with an empty snapshot.
  const std::vector<std::string> tail(got.end() - 4, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Resource Destroy r0 d1", "ResourceOnly Destroy r0 d1",
                                            "Resource Destroy ghost d0",
                                            "ResourceOnly Destroy ghost d0"}));
  EXPECT_TRUE(core.resources.empty());

  // The name comes back after its destroy: a new resource, nothing of the
  // old one; events for other resources in between land where they belong.
  run_lines(core, PluginMap{},
            {"exists device name:r0 volume:0", "exists device name:r1 volume:7",
             "exists device name:r0 volume:1", "destroy resource name:r0",
             "exists device name:r0 volume:2", "exists device name:r1 volume:8"});
  // Volumes 0 and 1 of r0 went with its destroy, so only volume 2 is left, while r1 keeps 7 and
  // gains 8. The run had no plugins: merging does not depend on having any.
  ASSERT_EQ(core.resources.size(), 2u);
  const auto volumes = [&](const std::string& name) {
    std::vector<int> v;
    for (const auto& d : core.resources.at(name).devices) v.push_back(d.volume);
    return v;
  };
  EXPECT_EQ(volumes("r0"), std::vector<int>{2});
  EXPECT_EQ(volumes("r1"), (std::vector<int>{7, 8}));
}

TEST(Core, ReplayGoesOnlyToNewPluginsAndControlMessagesLeaveTheRestQueued) {
  Core core;
  // Fills core.resources with nobody listening, so that the next run has a state to replay.
  run_lines(core, PluginMap{},
            {"exists resource name:r0 role:Primary may_promote:no promotion_score:0",
             "exists device name:r0 volume:0 disk:UpToDate",
             "exists connection name:r0 peer-node-id:1 conn-name:b connection:Connected",
             "exists peer-device name:r0 peer-node-id:1 conn-name:b volume:0 "
             "replication:Established peer-disk:UpToDate"});

  auto [kept_tx, kept_rx] = zundar::make_channel<SharedUpdate>();
  auto [change_tx, change_rx] = zundar::make_channel<SharedUpdate>();
  auto [event_tx, event_rx] = zundar::make_channel<SharedUpdate>();
  PluginMap started;
  // Not new, so it must get nothing from the replay, only live events.
  add(started, "kept", PluginType::Change, kept_tx, false);
  add(started, "change", PluginType::Change, change_tx);
  add(started, "event", PluginType::Event, event_tx);

  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  // The Reload is queued ahead of the event to show that the run returns at it and leaves the
  // event in rx.
  tx.send(EventUpdate(EventUpdate::Reload{}));
  tx.send(ev("exists resource name:r0 role:Secondary"));
  EXPECT_EQ(core.run(rx, started), CoreExit::Reload);
  EXPECT_TRUE(drain(kept_rx).empty());
  // The replay builds the resource up step by step: the first snapshot has no device yet (d0), the
  // later ones have it (d1).
  EXPECT_EQ(drain(change_rx),
            (std::vector<std::string>{"Resource Exists r0 d0", "Device Exists r0 d1",
                                      "Connection Exists r0 d1", "Resource Change r0 d1"}));
  // Replayed updates say Exists throughout, where a live device line would say Change.
  EXPECT_EQ(drain(event_rx),
            (std::vector<std::string>{"ResourceOnly Exists r0 d0", "ResourceOnly Exists r0 d1",
                                      "ResourceOnly Exists r0 d1", "ResourceOnly Exists r0 d1"}));

  // The event behind the Reload waits for the next run, after its replay.
  for (auto& [cfg, p] : started) p.new_ = false;
  // Queued behind the resource event left over from the first run, so that event is handled before
  // the Flush ends this run.
  tx.send(EventUpdate(EventUpdate::Flush{}));
  EXPECT_EQ(core.run(rx, started), CoreExit::Flush);
  EXPECT_EQ(drain(kept_rx), (std::vector<std::string>{"Resource Exists r0 d1"}));
  // The Flush ended the run without emptying core.resources: r0 is still there, with the leftover
  // event merged.
  EXPECT_EQ(core.resources.at("r0").role, zundar::velk::Role::Secondary);
}

TEST(Core, DeadPluginFailsTheRunAtTheNextSendAddressedToIt) {
  auto [change_tx, change_rx] = zundar::make_channel<SharedUpdate>();
  auto [event_tx, event_rx] = zundar::make_channel<SharedUpdate>();
  PluginMap started;
  add(started, "change", PluginType::Change, change_tx);
  add(started, "event", PluginType::Event, event_tx);
  // Closing the receiver is not noticed by itself; only a send to this plugin fails.
  change_rx.close();
  Core core;
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  // A path event yields nothing for the dead Change plugin.
  tx.send(ev("exists path name:r0 peer-node-id:1 local:a peer:b"));
  tx.send(ev("exists resource name:r0 role:Primary"));
  try {
    // No Stop is queued and tx stays open, so nothing but the failing send ends this run.
    core.run(rx, started);
    FAIL() << "the run did not fail";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.joined(), "sending on a disconnected channel");
  }
  // This one message is from the path event, which also created r0. For the resource event the
  // Change plugin comes first, and its failed send ends the run before the Event plugin's turn.
  EXPECT_EQ(drain(event_rx), (std::vector<std::string>{"ResourceOnly Change r0 d0"}));
}

TEST(Core, AllSendersGoneMeansStop) {
  Core core;
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  tx.send(ev("exists resource name:r0"));
  // Drops the only sender. The message already queued is still delivered before the run sees the
  // disconnect.
  tx.reset();
  EXPECT_EQ(core.run(rx, PluginMap{}), CoreExit::Stop);
  EXPECT_TRUE(core.resources.contains("r0"));
}

// Once the stop is asked the run ends before the next message, which is
// dropped unmerged; a plugin found gone then (it left at the stop) ends
// the run as a stop, not as a failure.
TEST(Core, StopAskedEndsTheRunBeforeTheNextMessageAndAPluginGoneThenIsNoFailure) {
  for (const bool plugin_gone : {false, true}) {
    auto [change_tx, change_rx] = zundar::make_channel<SharedUpdate>();
    PluginMap started;
    add(started, "change", PluginType::Change, change_tx);
    if (plugin_gone) change_rx.close();
    Core core;
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    tx.send(ev("exists resource name:r0 role:Primary"));
    tx.send(ev("exists resource name:r1 role:Primary"));
    // Not yet asked when the first message is taken, asked from then on.
    int asked = 0;
    // The first call returns false and lets r0 through; later calls return true, so r1 is never
    // merged. With the plugin gone, the send for r0 fails, and the stop found asked by then turns
    // that failure into CoreExit::Stop.
    EXPECT_EQ(core.run(rx, started, [&] { return asked++ > 0; }), CoreExit::Stop) << plugin_gone;
    // Holds in both cases, since the merge comes before the send that may fail.
    EXPECT_TRUE(core.resources.contains("r0"));
    EXPECT_FALSE(core.resources.contains("r1"));
    if (!plugin_gone) {
      EXPECT_EQ(drain(change_rx), (std::vector<std::string>{"Resource Exists r0 d0"}));
    }
  }
}

// Whoever sees the stop asked knows that the stop's own work (the abort,
// which every plugin watches) is done.
TEST(ControlRequests, StopIsVisibleOnlyOnceItsWorkIsDone) {
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  // Empty until the callback runs, so a callback that never ran is told apart from one that saw
  // false.
  std::optional<bool> seen_during;
  int runs = 0;
  // The callback needs the object it is being passed to, so it goes through this pointer, which
  // must be set before the first request_stop.
  zundar::ControlRequests* self = nullptr;
  zundar::ControlRequests requests(tx, [&] {
    ++runs;
    seen_during = self->stop_requested();
  });
  self = &requests;
  requests.request_stop();
  // A repeated request must neither run the callback again nor queue a second message.
  requests.request_stop();
  EXPECT_EQ(seen_during, false);
  EXPECT_TRUE(requests.stop_requested());
  EXPECT_EQ(runs, 1);
  std::optional<EventUpdate> msg;
  EXPECT_EQ(rx.try_recv(msg), zundar::RecvStatus::Value);
  // Timeout rather than a disconnect, because tx is still alive: the queue is just empty.
  EXPECT_EQ(rx.try_recv(msg), zundar::RecvStatus::Timeout);
}
