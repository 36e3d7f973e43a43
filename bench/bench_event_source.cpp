// The event reader against a fast producer: the fake tool reads a recorded
// full dump (about 20,000 lines) into memory and writes it in one go, as fast
// as the pipe takes it, then ends. Measures, with the same producer:
//   - BM_PipeFloor: a reader that only counts the lines (the raw floor);
//   - BM_ReaderIntoChannel: the event reader (read, split, parse, send);
//   - BM_ReaderAndCore: the reader feeding the core, until the core has
//     merged every line (the daemon's whole road, without plugins).
// At the end it prints the three rates and how far the whole road is from
// the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

void BM_PipeFloor(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    zundar::platform::Command cmd;
    cmd.program = "velksetup";
    cmd.args = {"events2", "--full", "--poll"};
    cmd.std_in = zundar::platform::Stdio::Null;
    cmd.std_out = zundar::platform::Stdio::Pipe;
    auto child = zundar::platform::Child::spawn(cmd);
    size_t lines = 0;
    for (size_t n; (n = child.std_out.read(buf.data(), buf.size())) > 0;) {
      lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
    child.wait();
    if (lines != f.lines) state.SkipWithError("lines lost");
    state.PauseTiming();
    reset_log();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The console report, then the rates side by side and their ratio.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("lines/s");
      if (it != r.counters.end() && !r.error_occurred)
        rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [&](const char* name) {
      for (const auto& [n, v] : rates_) {
        if (n.starts_with(name)) return v;
      }
      return 0.0;
    };
    const double floor = rate("BM_PipeFloor"), channel = rate("BM_ReaderIntoChannel"),
                 core = rate("BM_ReaderAndCore");
    if (floor == 0 || core == 0) return;
    std::printf(
        "\nraw pipe floor       %6.2f M lines/s\nreader into channel  %6.2f M lines/s\n"
        "reader + core        %6.2f M lines/s\nfloor / (reader + core) = %.2f\n",
        floor / 1e6, channel / 1e6, core / 1e6, floor / core);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  return 0;
}
