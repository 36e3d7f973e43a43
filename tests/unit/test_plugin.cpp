/*
 * Tests plugin threads and the code that starts, feeds, watches and stops them, along with small
 * helpers for filters, service queries and command results. Updates travel to a plugin over a
 * channel; its run ends once all senders are gone and the queue is drained, and stop() waits for
 * that and passes on a failure. start_from_config compares a new configuration with the map of
 * started plugins and stops or starts the difference. The monitor tests pass in their own times
 * and files. Log capture covers the whole process, so records left by plugins of earlier tests
 * have to be filtered out in places.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "config/config.hpp"
#include "platform/system.hpp"
#include "platform/tcp_listener.hpp"
#include "plugin/command_status.hpp"
#include "plugin/host.hpp"
#include "plugin/monitor.hpp"
#include "plugin/systemd.hpp"
#include "test_support.hpp"
#include "util/log.hpp"
#include "util/saturating_time.hpp"

using namespace std::chrono_literals;
using zundar::Error;
using zundar::plugin::PluginCfg;
using zundar::plugin::PluginMap;
using zundar::plugin::SharedUpdate;
using zundar::plugin::debugger::DebuggerConfig;
using zundar::plugin::prometheus::PrometheusConfig;
using zundar::plugin::promoter::PromoterConfig;
using zundar::plugin::umh::UMHConfig;
using zundar::velk::EventType;
using zundar::velk::PluginUpdate;

namespace {

// Like a plain message check, but joined() includes the contexts added to the error, outermost
// first: Error("inner") with the context "run failed" gives "run failed: inner". Returns "no
// failure" when fn does not throw.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.joined();
  }
  return "no failure";
}

// A plugin that counts the updates it took, then ends as told.
class Scripted : public zundar::plugin::Plugin {
 public:
  explicit Scripted(std::function<void()> at_end, std::shared_ptr<int> taken)
      : at_end_(std::move(at_end)), taken_(std::move(taken)) {}
  void run(zundar::Receiver<SharedUpdate> rx) override {
    // recv() comes back empty once all senders are gone and the queue has been emptied, which ends
    // the loop.
    while (rx.recv()) {
      // Slows the plugin down so that updates are still queued when the senders go away. Otherwise
      // a stop that dropped the rest of the queue could pass unnoticed.
      std::this_thread::sleep_for(5ms);
      // A plain int is enough, because the test reads the counter after stop() has waited for the
      // thread.
      ++*taken_;
    }
    at_end_();
  }
  // The configuration gives the plugin its name in log records, hence the "Debugger plugin ended"
  // text expected below.
  PluginCfg get_config() const override { return DebuggerConfig{}; }

 private:
  std::function<void()> at_end_;
  std::shared_ptr<int> taken_;
};

SharedUpdate resource_only(const std::string& name, EventType et) {
  return std::make_shared<const PluginUpdate>(
      PluginUpdate::ResourceOnly{et, zundar::velk::Resource::with_name(name)});
}

DebuggerConfig debugger(std::optional<std::string> id) {
  DebuggerConfig c;
  c.id = std::move(id);
  return c;
}

}  // namespace

TEST(PluginStop, ReportsHowTheThreadEnded) {
  struct Case {
    std::function<void()> at_end;
    std::string expected;
  };
  // The result depends on what run() throws. A zundar::Error is reported with its own joined text.
  // Anything else counts as a panic: the text is taken from a std::exception, a C string or a
  // std::string, and a value without text, such as 42, gets a fixed message.
  const Case cases[] = {
      {[] {}, "no failure"},
      {[] { throw Error("inner").context("run failed"); }, "run failed: inner"},
      {[] { throw std::runtime_error("index out of bounds"); },
       "plugin panicked: index out of bounds"},
      {[] { throw "static text"; }, "plugin panicked: static text"},
      {[] { throw std::string("owned text"); }, "plugin panicked: owned text"},
      {[] { throw 42; }, "plugin panicked with unrecoverable error message"},
  };
  for (const auto& c : cases) {
    // Shared ownership keeps the counter readable after the thread has destroyed the plugin.
    auto taken = std::make_shared<int>(0);
    auto [tx, rx] = zundar::make_channel<SharedUpdate>();
    // All five updates are queued before the plugin thread exists, so the final count does not
    // depend on timing.
    for (int i = 0; i < 5; ++i) tx.send(resource_only("r0", EventType::Change));
    zundar::log::Capture logs;
    zundar::plugin::PluginStarted p(
        tx,
        zundar::plugin::spawn_plugin(std::make_unique<Scripted>(c.at_end, taken), std::move(rx)),
        true, zundar::plugin::PluginType::Change);
    // PluginStarted holds a copy of the sender. This one must go too, or the channel would stay
    // open and the plugin would never see its end.
    tx.reset();
    // Every sender gone: the plugin's run ends by itself. A failure is logged
    // then, not only when (or if) the daemon gets round to stopping it.
    p.tx.reset();
    const std::string record = "Debugger plugin ended with error: " + c.expected;
    const auto logged = [&] {
      for (const auto& r : logs.records()) {
        if (r.level == zundar::log::Level::Error && r.message == record) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The thread logs its failure at a time of its own, so the test polls for it, for at most 10
    // seconds. The case without a failure has nothing to wait for and skips the loop.
    while (c.expected != "no failure" && !logged() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(logged(), c.expected != "no failure") << c.expected;
    // stop() consumes p. It still reports the failure although the thread has already logged it.
    EXPECT_EQ(failure_of([&] { std::move(p).stop(); }), c.expected);
    // Stop returns only after every queued update was taken.
    EXPECT_EQ(*taken, 5);
  }
}

TEST(PluginFilters, NameAndType) {
  const auto u = resource_only("r1", EventType::Exists);
  const std::vector<std::string> none, names{"r0", "r1"}, other{"r"};
  // An empty name list matches nothing rather than everything, and names must match in full: "r"
  // does not select "r1".
  EXPECT_FALSE(zundar::plugin::namefilter(none)(u));
  EXPECT_TRUE(zundar::plugin::namefilter(names)(u));
  EXPECT_FALSE(zundar::plugin::namefilter(other)(u));
  EXPECT_TRUE(zundar::plugin::typefilter(EventType::Exists)(u));
  EXPECT_FALSE(zundar::plugin::typefilter(EventType::Change)(u));
}

TEST(PluginCfg, EqualityHashTypeAndDebugForm) {
  const PluginCfg a = debugger("x"), b = debugger("x"), c = debugger(std::nullopt);
  EXPECT_EQ(a, b);
  // Configurations are the keys of the map of started plugins, so equal ones must also hash
  // equally. Otherwise a reload would not find the running plugin again.
  EXPECT_EQ(zundar::hash_of(a), zundar::hash_of(b));
  EXPECT_NE(a, c);
  EXPECT_EQ(a.plugin_type(), zundar::plugin::PluginType::Change);
  EXPECT_EQ(PluginCfg(PrometheusConfig{}).plugin_type(), zundar::plugin::PluginType::Event);
  // The exact form matters, since the error about duplicate configurations quotes it.
  EXPECT_EQ(zundar::debug_string(c), "Debugger(DebuggerConfig { id: None })");

  const PluginCfg umh = UMHConfig{};
  EXPECT_EQ(umh.variant_name(), "UMH");
  EXPECT_EQ(umh.plugin_type(), zundar::plugin::PluginType::Change);
  EXPECT_EQ(
      zundar::debug_string(umh),
      "UMH(UMHConfig { resource: [], device: [], peerdevice: [], connection: [], id: None })");
  // Configurations of different plugin kinds are unequal even when both hold nothing but defaults.
  EXPECT_NE(umh, PluginCfg(DebuggerConfig{}));
}

class PluginHost : public ::testing::Test {
 protected:
  zundar::log::Capture cap{zundar::log::LevelFilter::Trace};
  PluginMap started;

  // Applies one configuration to the map. The map outlives the call, so a second call in a test
  // behaves like a reload.
  void pass(zundar::config::PluginConfig cfg) {
    zundar::plugin::start_from_config(std::move(cfg), started);
  }
  static zundar::config::PluginConfig debuggers(std::vector<std::optional<std::string>> ids) {
    zundar::config::PluginConfig cfg;
    for (auto& id : ids) cfg.debugger.push_back(debugger(id));
    return cfg;
  }
  size_t count(std::string_view message) const {
    size_t n = 0;
    // The comparison is added as 0 or 1, so this counts exact matches.
    for (const auto& r : cap.records()) n += r.message == message;
    return n;
  }
  // Stops whatever a test left running. A test that stops plugins itself must clear the map
  // afterwards, or they would be stopped a second time here.
  void TearDown() override {
    for (auto& [cfg, p] : started) std::move(p).stop();
    started.clear();
  }
};

TEST_F(PluginHost, KeepsUnchangedStopsRemovedStartsNew) {
  pass(debuggers({"a", "b"}));
  ASSERT_EQ(started.size(), 2u);
  for (const auto& [cfg, p] : started) EXPECT_TRUE(p.new_);
  // The warning is logged when a plugin is constructed, so its count doubles as a count of
  // constructions.
  EXPECT_EQ(count("'id' is deprecated and ignored!"), 2u);

  pass(debuggers({"b", "c"}));
  ASSERT_EQ(started.size(), 2u);
  // "b" is in both configurations and keeps its running plugin, which clears new_. "c" is
  // constructed in this pass and "a" is stopped.
  EXPECT_FALSE(started.at(debugger("b")).new_);
  EXPECT_TRUE(started.at(debugger("c")).new_);
  EXPECT_FALSE(started.contains(debugger("a")));
  EXPECT_TRUE(
      cap.contains("start_from_config: stopping old config 'Debugger(\n    DebuggerConfig {\n"
                   "        id: Some(\n            \"a\",\n        ),\n    },\n)'"));

  // Unchanged: nothing constructed, nothing new.
  pass(debuggers({"c", "b"}));
  for (const auto& [cfg, p] : started) EXPECT_FALSE(p.new_);
  // Three in all: a and b from the first pass, c from the second, none from this one. The changed
  // order of the entries makes no difference.
  EXPECT_EQ(count("'id' is deprecated and ignored!"), 3u);

  // No sections: everything stops.
  pass({});
  EXPECT_TRUE(started.empty());
}

TEST_F(PluginHost, DuplicateConfigurationFailsBeforeTouchingAnything) {
  pass(debuggers({"a"}));
  // The two equal entries are separated by another one, so the check has to look further than
  // neighbouring entries.
  EXPECT_EQ(failure_of([&] {
              pass(debuggers({std::nullopt, "b", std::nullopt}));
            }),
            "duplicate config: 'Debugger(DebuggerConfig { id: None })' was used multiple times");
  ASSERT_EQ(started.size(), 1u);
  // A completed pass would have stopped "a", or cleared new_ had it been kept. The flag still
  // being set shows that the failed pass did not touch the running plugin.
  EXPECT_TRUE(started.at(debugger("a")).new_);
}

TEST_F(PluginHost, UnbuildablePluginIsLoggedAndTriedAgainNextPass) {
  // A metrics endpoint whose port another socket holds cannot be built.
  auto holder =
      zundar::platform::TcpListener::bind(zundar::net::SocketAddrV4{{{127, 0, 0, 1}}, 0}, false);
  // Port 0 lets the system choose a free port, so the real one has to be read back. The holder
  // stays open until the end of the test to keep that port taken.
  const auto addr = holder.local_addr();
  zundar::config::PluginConfig cfg = debuggers({std::nullopt});
  PrometheusConfig busy;
  busy.address = zundar::config::LocalAddress::explicit_addr(addr);
  cfg.prometheus.push_back(busy);
  // Compared as a prefix, because the reason after it comes from the operating system.
  const std::string prefix =
      "start_from_config: Could not start plugin, ignoring it: Failed to bind to " +
      zundar::net::to_string(addr) + ": ";
  auto failures = [&] {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message.starts_with(prefix);
    return n;
  };
  pass(cfg);
  // The debugger runs although the other plugin could not be built. The failed one gets no entry
  // in the map, so the next pass sees it as new and tries it again, which gives the second failure
  // record.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(failures(), 1u);
  pass(cfg);
  EXPECT_EQ(failures(), 2u);
}

TEST_F(PluginHost, HandlerEntries) {
  // Two equal entries are one configuration given twice.
  auto cfg = zundar::config::parse_config(
                 "[[umh]]\n[[umh.device]]\ncommand = 'x'\n"
                 "[[umh]]\n[[umh.device]]\ncommand = 'x'\n")
                 .plugins;
  EXPECT_EQ(failure_of([&] { pass(cfg); }),
            "duplicate config: 'UMH(UMHConfig { resource: [], device: [DeviceRule { common: "
            "CommonRule { command: \"x\", name: \"\", env: {} }, event_type: None, resource_name: "
            "None, volume: None, old: None, new: None }], peerdevice: [], connection: [], id: None "
            "})' was used multiple times");

  // Different ids make them two, each warned about; both start, and each
  // runs the same rule for the same update.
  const std::string rule = "[[umh.resource]]\nname = 'twice'\ncommand = 'exit 0'\n";
  // The entries differ in the id alone. That is enough to make them separate configurations,
  // although the id is otherwise ignored.
  cfg = zundar::config::parse_config("[[umh]]\nid = 'a'\n" + rule + "[[umh]]\nid = 'b'\n" + rule)
            .plugins;
  pass(cfg);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(count("'id' is deprecated and ignored!"), 2u);
  zundar::velk::Resource r = zundar::velk::Resource::with_name("r0");
  zundar::velk::Resource ev;
  // The update is derived from the difference between the resource and this event, so the role
  // must differ from that of r for there to be a change to send.
  ev.role = zundar::velk::Role::Primary;
  const SharedUpdate update =
      std::make_shared<const PluginUpdate>(*r.get_resource_update(EventType::Change, ev));
  for (auto& [c, p] : started) {
    p.tx.send(update);
  }
  // Stopping waits until the queued update has been handled, so both match records exist before
  // they are counted. Clearing the map keeps TearDown from stopping the plugins again.
  for (auto& [c, p] : started) std::move(p).stop();
  started.clear();
  EXPECT_EQ(count("run: match for rule: twice"), 2u);
}

TEST_F(PluginHost, FailedStopEndsThePassAndEmptiesTheMap) {
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  auto taken = std::make_shared<int>(0);
  // The failing plugin is put into the map by hand, since no configuration would produce it. The
  // empty configuration in the next pass then causes it to be stopped.
  started.insert_or_assign(
      PluginCfg(debugger("bad")),
      zundar::plugin::PluginStarted(
          tx,
          zundar::plugin::spawn_plugin(
              std::make_unique<Scripted>([] { throw Error("boom"); }, taken), std::move(rx)),
          true, zundar::plugin::PluginType::Change));
  // Without this the channel would keep a sender, the plugin's run would not end, and the stop
  // inside the pass would wait for it.
  tx.reset();
  EXPECT_EQ(failure_of([&] { pass({}); }), "boom");
  // The entry is gone even though its stop failed, so neither a later pass nor TearDown tries to
  // stop it again.
  EXPECT_TRUE(started.empty());
}

TEST_F(PluginHost, DebuggerLogsEveryUpdateAsItsMultiLineForm) {
  pass(debuggers({std::nullopt}));
  auto& p = started.begin()->second;
  // The name contains a backslash to show that the logged form escapes it: one backslash in the
  // name appears as two in the record.
  p.tx.send(resource_only("r\\0", EventType::Create));
  std::move(p).stop();
  started.clear();
  const std::string expected = zundar::debug_pretty(*resource_only("r\\0", EventType::Create));
  EXPECT_TRUE(cap.contains(expected));
  EXPECT_NE(expected.find("\"r\\\\0\""), std::string::npos);
  EXPECT_TRUE(cap.contains("run: start"));
  EXPECT_TRUE(cap.contains("run: exit"));
}

TEST(Monitor, WarnsAboutSnippetsChangedSinceTheLastReload) {
  zundar::testing::TempDir dir;
  zundar::log::Capture cap(zundar::log::LevelFilter::Trace);
  const auto now = std::chrono::system_clock::now();
  const auto last_reload = now - 100s;
  // Creates an empty file whose modification time lies the given age before now. A negative age
  // puts it in the future.
  auto touch = [&](const std::string& name, std::chrono::seconds age) {
    const auto p = dir.path() / name;
    zundar::testing::write_file(p, "");
    // The file clock may have a different epoch from the system clock, so the time is converted
    // explicitly. The cast brings it to the system clock's own resolution.
    std::filesystem::last_write_time(
        p, std::chrono::file_clock::from_sys(
               std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - age)));
  };
  touch("fresh.toml", 5s);          // too young to report
  touch("changed.toml", 50s);       // changed after the reload
  touch("old.toml", 200s);          // before the reload
  touch("future.toml", -60s);       // in the future
  touch("off.toml.disabled", 50s);  // not enabled
  // The times are passed in, so the result does not depend on how fast the test runs. Of the
  // enabled files just the one aged 50 s qualifies: it is newer than the reload 100 s ago, and not
  // as recent as the 5 s one.
  zundar::plugin::monitor_run({}, dir.str(), last_reload, now);
  // The capture is the process's: a handler an earlier test started may
  // still log its exit.
  auto own = [](const zundar::log::Capture& c) {
    std::vector<std::string> lines;
    for (const auto& r : c.records()) {
      if (r.target == zundar::plugin::kPluginTarget) lines.push_back(r.message);
    }
    return lines;
  };
  const std::vector<std::string> warnings = own(cap);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "toml file " + zundar::debug_string(dir.file("changed.toml")) +
                " is newer than last service reload. 'systemctl reload zundar' required"}));

  // Without a snippets directory nothing is examined.
  zundar::log::Capture quiet(zundar::log::LevelFilter::Trace);
  zundar::plugin::monitor_run({}, std::nullopt, last_reload, now);
  // A clock that went backwards ends the pass.
  zundar::plugin::monitor_run({}, dir.str(), now + 1s, now);
  EXPECT_TRUE(own(quiet).empty());
}

TEST(Monitor, PromoterTargetFilesOfSystemdResourcesOnly) {
  zundar::testing::TempDir dir, snippets;
  const auto cwd = std::filesystem::current_path();
  // Target files are looked up by relative path, with the resource name as the directory, so the
  // working directory decides which files are found.
  std::filesystem::current_path(dir.path());
  const auto now = std::chrono::system_clock::now();
  for (const char* res : {"r0", "r1"}) {
    std::filesystem::create_directory(dir.path() / res);
    const auto p = dir.path() / res / "zundar.conf";
    zundar::testing::write_file(p, "");
    std::filesystem::last_write_time(
        p, std::chrono::file_clock::from_sys(
               std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - 50s)));
  }
  PromoterConfig prom;
  prom.resources["r0"] = {};
  prom.resources["r1"] = {};
  // r1 has a target file of the same age as r0's, so its runner is the one thing that keeps it out
  // of the warnings.
  prom.resources["r1"].runner = zundar::plugin::promoter::Runner::Shell;
  prom.resources["r2"] = {};  // no target file: silent
  zundar::log::Capture cap(zundar::log::LevelFilter::Trace);
  zundar::plugin::monitor_run({PluginCfg(prom)}, snippets.str(), now - 100s, now);
  // Restored before the checks, and before the temporary directory is removed at the end of the
  // test, which Windows refuses for a directory in use as the current one.
  std::filesystem::current_path(cwd);
  std::vector<std::string> warnings;
  for (const auto& r : cap.records()) warnings.push_back(r.message);
  const std::string target = (std::filesystem::path("r0") / "zundar.conf").string();
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"systemd target unit " + zundar::debug_string(target) +
                                      " is older than last service reload. 'systemctl reload "
                                      "zundar' required"}));
}

TEST(Monitor, GuardPeriodAndQuit) {
  // Periods below 30 s are raised to it, and longer ones are kept.
  EXPECT_EQ(zundar::plugin::MonitorGuard::period(0), 30s);
  EXPECT_EQ(zundar::plugin::MonitorGuard::period(10), 30s);
  EXPECT_EQ(zundar::plugin::MonitorGuard::period(120), 120s);
  zundar::log::Capture cap(zundar::log::LevelFilter::Trace);
  const auto start = std::chrono::steady_clock::now();
  { zundar::plugin::MonitorGuard idle({}, std::nullopt, 0); }
  { zundar::plugin::MonitorGuard running({}, std::nullopt, 120); }
  // The second guard has a period of 120 s, so finishing within 10 s shows that its destructor
  // wakes the waiting thread instead of sitting out the period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::vector<std::string> messages;
  // A handler an earlier test started may end (and say so) meanwhile.
  for (const auto& r : cap.records()) {
    if (r.target != "zundar::plugin::umh") messages.push_back(r.message);
  }
  // There are two guards but one message: the guard with interval 0 leaves no quit record.
  EXPECT_EQ(messages, (std::vector<std::string>{"monitor: received quit"}));
}

// Every interval the configuration accepts waits, however large: the
// period and the deadline saturate instead of wrapping into the past (which
// made the monitor spin, or trapped the overflow check).
TEST(Monitor, HugeIntervalsSaturate) {
  // Counted in nanoseconds, 9223372036 s still fits a signed 64-bit number and 10000000000 s does
  // not, so the values lie on both sides of that limit and reach up to the largest one a
  // configuration can hold.
  const uint64_t intervals[] = {10000000000ull, 18446744073ull, 9223372036ull,
                                std::numeric_limits<uint64_t>::max()};
  for (uint64_t interval : intervals) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(zundar::plugin::MonitorGuard::period(interval), zundar::kLongestWait);
    zundar::log::Capture cap(zundar::log::LevelFilter::Trace);
    {
      zundar::plugin::MonitorGuard running({}, std::nullopt, interval);
      // Gives the thread time to reach its wait. A deadline in the past would show up here as
      // monitor passes instead of a quiet wait.
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> messages;
    // A handler an earlier test started may end (and say so) meanwhile.
    for (const auto& r : cap.records()) {
      if (r.target != "zundar::plugin::umh") messages.push_back(r.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"monitor: received quit"}));
  }
  // A large value below the cap comes back unchanged, so the saturation does not shorten intervals
  // that can be represented.
  EXPECT_EQ(zundar::plugin::MonitorGuard::period(3153600000ull - 1), 3153600000s - 1s);
}

TEST(ServiceHooks, FixedAnswers) {
  using namespace zundar::systemd;
  EXPECT_EQ(display(UnitActiveState::Activating), "activating");
  EXPECT_EQ(display(UnitActiveState::Maintenance), "maintenance");
  // Asking for a property throws and names the property. The other queries have fixed answers: a
  // unit counts as active whatever its name, and the target directory is just the resource name as
  // a relative path, which the target file test above relies on.
  EXPECT_EQ(failure_of([] { show_property("zundar", "ActiveState"); }),
            "Properties not supported on Windows: ActiveState");
  EXPECT_TRUE(is_active("anything"));
  EXPECT_EQ(escaped_services_target_dir("r0"), std::filesystem::path("r0"));
}

TEST(MapStatus, OutcomesToResults) {
  using zundar::platform::ExitStatus;
  using zundar::plugin::map_status;
  EXPECT_EQ(failure_of([] { map_status(ExitStatus{0}); }), "no failure");
  EXPECT_EQ(failure_of([] { map_status(ExitStatus{3}); }), "Return code not status success");
  // A process that ended without an exit code is treated like one with a nonzero code. Status 0 is
  // the single success.
  EXPECT_EQ(failure_of([] { map_status(ExitStatus{std::nullopt}); }),
            "Return code not status success");
  // An Error in place of a status means that the command did not run at all, and its text is kept
  // behind the prefix.
  EXPECT_EQ(failure_of([] { map_status(Error("program not found")); }),
            "Could not execute: program not found");
}
