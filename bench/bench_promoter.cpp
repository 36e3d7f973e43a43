// From a may-promote event line to the promoter starting the resource's
// agent list, with every delay at zero: the line is parsed and sent to the
// core, whose update reaches the promoter's thread, which computes the delay
// (running `hostname` for this node's position, as the daemon does) and
// calls the list's start, whose first step spawns the guard agent.
//
//   BM_MayPromoteLineToListStart: that road up to the list's start (the
//     spawn of the first agent begins there);
//   BM_AgentStatusRun: the floor, one status run of the fake agent (spawn,
//     wait, reap), what the first agent's start costs on top.
//
// The start interval of 20 s would hold back every edge after the first, so
// the promoter's clock is moved 21 s on before each edge.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "events/events.hpp"
#include "main/core.hpp"
#include "ocf/ocf.hpp"
#include "ocf/ocf_linear_resources.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "plugin/promoter/promoter.hpp"

namespace fs = std::filesystem;
namespace promoter = zundar::plugin::promoter;
using namespace std::chrono_literals;
using zundar::events::EventUpdate;

namespace {

const fs::path& tests_bin() {
  static const fs::path p =
      fs::path(zundar::platform::executable_path()).parent_path().parent_path() / "tests" / "bin";
  return p;
}

// An installation folder with the fake program as ocf/ostrel/guard and
// ocf/ostrel/velk, printing the tests' meta-data documents.
struct Install {
  fs::path dir = fs::temp_directory_path() / "zundar-bench-promoter";
  Install() {
    fs::remove_all(dir);
    fs::create_directories(dir / "ocf" / "ostrel");
    for (const char* agent : {"guard", "velk"}) {
      fs::copy_file(tests_bin() / "fake_tool", dir / "ocf" / "ostrel" / agent);
      fs::copy_file(tests_bin() / "ocf-meta-data" / (std::string(agent) + ".xml"),
                    dir / (std::string(agent) + ".xml"));
      std::ofstream(dir / (std::string(agent) + ".scenario"))
          << "[meta-data]\ncat " << agent << ".xml\n[monitor]\nexit 8\n";
    }
    // The fake logs every call; the log is dropped as it grows.
    zundar::platform::set_env("FAKE_DIR", dir.string());
  }
  ~Install() { fs::remove_all(dir); }
  zundar::ocf::OcfRunOptions options() const {
    zundar::ocf::OcfRunOptions o;
    o.base_dir = dir.string();
    o.stdout_is_terminal = [] { return false; };
    return o;
  }
};

// The machine's clock, moved on by the benchmark.
class OffsetClock final : public promoter::Clock {
 public:
  std::atomic<int64_t> offset_ms{0};
  promoter::Instant now() override { return std::chrono::steady_clock::now() + offset(); }
  bool sleep_for(promoter::Millis d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
  zundar::RecvStatus recv_until(zundar::Receiver<zundar::plugin::SharedUpdate>& rx,
                                promoter::Instant deadline,
                                std::optional<zundar::plugin::SharedUpdate>& out) override {
    return rx.recv_until(deadline - offset(), out);
  }

 private:
  promoter::Millis offset() const { return promoter::Millis(offset_ms.load()); }
};

// The real list, noting when its start is entered. Its monitor does nothing,
// so the ticks that the moved clock makes due cost no agent runs.
struct Probe {
  std::atomic<bool> armed{false};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point at;
};

class ProbeList final : public promoter::AgentList {
 public:
  ProbeList(std::unique_ptr<zundar::ocf::OcfLinearResources> real, Probe& p)
      : real_(std::move(real)), p_(p) {}
  void prepare() override { real_->prepare(); }
  void shutdown() override { real_->shutdown(); }
  void start() override {
    if (p_.armed.exchange(false)) {
      p_.at = std::chrono::steady_clock::now();
      p_.started = true;
    }
    try {
      real_->start();
    } catch (const zundar::Error&) {
    }
    p_.done = true;
  }
  void stop() override {}
  void monitor() override {}
  void mask() override {}
  void unmask() override {}
  bool is_masked() override { return false; }
  std::string describe() override { return {}; }
  void print_status() override {}
  std::vector<zundar::ocf::OcfState> ocf_state() override { return {}; }
  void migrate_to(const std::string& n) override { real_->migrate_to(n); }
  void node_lost(const std::string& n) override { real_->node_lost(n); }

 private:
  std::unique_ptr<zundar::ocf::OcfLinearResources> real_;
  Probe& p_;
};

void send_line(const zundar::Sender<EventUpdate>& tx, std::string_view line) {
  tx.send(zundar::events::parse_events2_line(line));
}

void BM_MayPromoteLineToListStart(benchmark::State& state) {
  Install install;
  Probe probe;
  auto clock = std::make_shared<OffsetClock>();
  promoter::Collaborators env = promoter::real_collaborators();
  env.clock = clock;
  env.make_agent_list = [&](const std::vector<std::string>& start,
                            const std::string& name) -> std::unique_ptr<promoter::AgentList> {
    return std::make_unique<ProbeList>(
        std::make_unique<zundar::ocf::OcfLinearResources>(start, name, install.options()), probe);
  };
  promoter::PromoterConfig cfg;
  cfg.resources["web"] = {};

  zundar::plugin::PluginMap started;
  {
    auto [ptx, prx] = zundar::make_channel<zundar::plugin::SharedUpdate>();
    auto plugin = std::make_unique<promoter::Promoter>(cfg, env);
    auto handle = zundar::plugin::spawn_plugin(std::move(plugin), std::move(prx));
    started.insert_or_assign(zundar::plugin::PluginCfg(cfg),
                             zundar::plugin::PluginStarted(std::move(ptx), std::move(handle), true,
                                                           zundar::plugin::PluginType::Change));
  }
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  std::thread core_thread([&, rx = std::move(rx)]() mutable {
    zundar::Core core;
    core.run(rx, started);
  });
  send_line(tx, "exists resource name:web role:Secondary may_promote:no promotion_score:0");
  send_line(tx, "exists device name:web volume:0 minor:1 disk:UpToDate quorum:yes");

  for (auto _ : state) {
    send_line(tx, "change resource name:web role:Secondary may_promote:no promotion_score:0");
    std::this_thread::sleep_for(5ms);
    clock->offset_ms += 21'000;
    probe.started = false;
    probe.done = false;
    probe.armed = true;
    const auto t0 = std::chrono::steady_clock::now();
    send_line(tx, "change resource name:web role:Secondary may_promote:yes promotion_score:1");
    while (!probe.started) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(probe.at - t0).count());
    while (!probe.done) std::this_thread::sleep_for(100us);
    fs::remove(install.dir / "calls.log");
  }
  tx.send(EventUpdate(EventUpdate::Stop{}));
  core_thread.join();
  for (auto it = started.begin(); it != started.end();) {
    auto node = started.extract(it++);
    std::move(node.mapped()).stop();
  }
}
BENCHMARK(BM_MayPromoteLineToListStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AgentStatusRun(benchmark::State& state) {
  Install install;
  zundar::ocf::OcfAction guard("ocf:ostrel:guard token=web", install.options());
  for (auto _ : state) {
    benchmark::DoNotOptimize(guard.run_return_ocf_status("monitor"));
    state.PauseTiming();
    fs::remove(install.dir / "calls.log");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentStatusRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
