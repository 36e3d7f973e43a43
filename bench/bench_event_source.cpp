// The event reader against a fast producer: a tiny program of ours streams a
// recorded run of the tool (a full dump of about 20,000 lines, then poll
// ticks of statistics, about 600,000 lines in all) from a file as fast as
// the pipe takes it, then ends. With that many lines the producer's start
// costs little against the lines. Measures, with the same producer:
//   - BM_PipeFloor: a reader that only counts the lines (the raw floor);
//   - BM_ReaderIntoChannel: the event reader (read, split, parse, send);
//   - BM_ReaderAndCore: the reader feeding the core, until the core has
//     merged every line (the daemon's whole road, without plugins).
// At the end it prints the three rates and how far the whole road is from
// the floor. "--ticks=N" sets the number of poll ticks after the dump.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "event_lines.hpp"
#include "events/event_source.hpp"
#include "main/core.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::events::EventUpdate;

namespace {

// 1,176 resources x 17 lines: just under 20,000 lines for the dump, and
// 1,176 x 12 statistics lines per tick.
constexpr int kResources = 1176;
int g_ticks = 40;

struct Fixture {
  fs::path dir;
  size_t lines = 0;
  size_t bytes = 0;

  Fixture() {
    // Beside the producer, in the build folder: large, and gone at the end.
    dir = fs::path(zundar::platform::executable_path()).parent_path() / "producer";
    {
      std::ofstream dump(dir / "events.txt", std::ios::binary);
      auto put = [&](const std::vector<std::string>& ls) {
        for (const auto& l : ls) {
          dump << l << '\n';
          ++lines;
          bytes += l.size() + 1;
        }
      };
      put(bench_lines::full_dump(kResources));
      for (int t = 1; t <= g_ticks; ++t) put(bench_lines::stats_tick(kResources, t));
    }
    zundar::platform::set_env("BENCH_EVENTS_FILE", (dir / "events.txt").string());
    zundar::platform::set_env("PATH",
                              dir.string() + ":" + zundar::platform::get_env("PATH").value_or(""));
    std::printf("%zu lines, %.1f MB\n", lines, static_cast<double>(bytes) / 1e6);
  }
  ~Fixture() { fs::remove(dir / "events.txt"); }
};

// CPU time of the calling thread, in nanoseconds.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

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
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderIntoChannel(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A receiver that only takes and drops, as fast as the reader sends,
    // so the queue stays short as it does in front of the core.
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    size_t n = 0;
    std::thread taker([&n, rx = std::move(rx)]() mutable {
      while (rx.recv()) ++n;
    });
    one_run(tx);
    tx.reset();
    taker.join();
    if (n != f.lines) state.SkipWithError("lines lost");
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderIntoChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderAndCore(benchmark::State& state) {
  auto& f = fixture();
  // CPU time of each side per line: the reader's and the core's thread.
  double reader_ns = 0, core_ns = 0;
  for (auto _ : state) {
    zundar::Core core;
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    std::thread reader([&reader_ns, tx = std::move(tx)] {
      // Named, so that a profile tells the reader's samples from the core's.
      pthread_setname_np(pthread_self(), "event-reader");
      const double start = thread_cpu_ns();
      one_run(tx);
      tx.send(EventUpdate(EventUpdate::Stop{}));
      reader_ns += thread_cpu_ns() - start;
    });
    const double start = thread_cpu_ns();
    core.run(rx, zundar::plugin::PluginMap{});
    core_ns += thread_cpu_ns() - start;
    reader.join();
    state.PauseTiming();
    if (core.resources.size() != static_cast<size_t>(kResources)) state.SkipWithError("not merged");
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(f.lines * state.iterations()),
                                                 benchmark::Counter::kIsRate);
  const double lines = static_cast<double>(f.lines * state.iterations());
  state.counters["reader_ns/line"] = reader_ns / lines;
  state.counters["core_ns/line"] = core_ns / lines;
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
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--ticks=")) g_ticks = std::atoi(argv[i] + 8);
  }
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  return 0;
}
