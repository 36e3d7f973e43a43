// The event reader against a fast producer: the fake tool prints a full
// dump (about 20,000 lines) as fast as it can and ends. Measures
//   - BM_PipeOnly: the child's output read through the pipe and nothing else;
//   - BM_ReaderIntoChannel: the event reader (read, split, parse, send);
//   - BM_ReaderAndCore: the reader feeding the core, until the core has
//     merged every line (the daemon's whole road, without plugins).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core.hpp"
#include "event_lines.hpp"
#include "event_source.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::events::EventUpdate;

namespace {

// 1,176 resources x 17 lines: just under 20,000 lines.
constexpr int kResources = 1176;

struct Fixture {
  fs::path dir;
  size_t lines = 0;
  size_t bytes = 0;

  Fixture() {
    dir = fs::temp_directory_path() / "zundar-bench-events";
    fs::create_directories(dir);
    std::ofstream dump(dir / "dump.txt", std::ios::binary);
    for (const auto& l : bench_lines::full_dump(kResources)) {
      dump << l << '\n';
      ++lines;
      bytes += l.size() + 1;
    }
    std::ofstream(dir / "velksetup.scenario", std::ios::binary) << "cat dump.txt\n";
    const fs::path bin = fs::path(zundar::platform::executable_path()).parent_path().parent_path() /
                         "tests" / "bin";
    zundar::platform::set_env("FAKE_DIR", dir.string());
    zundar::platform::set_env("PATH", bin.string() + ":" + zundar::platform::get_env("PATH").value_or(""));
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reset_log() { fs::remove(fixture().dir / "calls.log"); }

// One run of the reader; ends at the end of the child's output.
void one_run(const zundar::Sender<EventUpdate>& tx) {
  try {
    zundar::events::process_events2(tx, std::chrono::seconds(3600), false);
  } catch (const zundar::Error&) {
  }
}

void BM_PipeOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    zundar::platform::Command cmd;
    cmd.program = "velksetup";
    cmd.args = {"events2", "--full", "--poll"};
    cmd.std_in = zundar::platform::Stdio::Null;
    auto out = zundar::platform::run_output(cmd);
    if (out.out.size() != f.bytes) state.SkipWithError("short output");
    state.PauseTiming();
    reset_log();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderIntoChannel(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    one_run(tx);
    state.PauseTiming();
    size_t n = 0;
    std::optional<EventUpdate> u;
    while (rx.try_recv(u) == zundar::RecvStatus::Value) ++n;
    if (n != f.lines) state.SkipWithError("lines lost");
    reset_log();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderIntoChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderAndCore(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    zundar::Core core;
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    std::thread reader([tx = std::move(tx)] {
      one_run(tx);
      tx.send(EventUpdate(EventUpdate::Stop{}));
    });
    core.run(rx, zundar::plugin::PluginMap{});
    reader.join();
    state.PauseTiming();
    if (core.resources.size() != static_cast<size_t>(kResources)) state.SkipWithError("not merged");
    reset_log();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderAndCore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
