// One status run of a trivial agent (spawn, both pipes read while waiting,
// reap, status) beside two floors of the process facility alone: the same
// program started and reaped, and started with both outputs captured. The agent is the fake outside
// program installed as ocf/bench/agent; with no scenario it exits 0 at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "ocf.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("zundar-bench-ocf-" + std::to_string(::getpid()));
  fs::path agent;
  Setup() {
    const auto bench_dir = fs::path(zundar::platform::executable_path()).parent_path();
    const auto fake = bench_dir.parent_path() / "tests" / "bin" / "fake_tool";
    fs::create_directories(dir / "ocf" / "bench");
    agent = dir / "ocf" / "bench" / "agent";
    fs::copy_file(fake, agent, fs::copy_options::overwrite_existing);
    zundar::platform::set_env("FAKE_DIR", dir.string());
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The fake appends to its call log and counts earlier calls in it; kept
  // short so the figures are the spawn, not the log.
  void trim_log() const {
    std::error_code ec;
    fs::remove(dir / "calls.log", ec);
  }
};

void BM_OcfStatusRun(benchmark::State& state) {
  Setup s;
  zundar::ocf::OcfRunOptions options;
  options.base_dir = s.dir.string();
  zundar::ocf::OcfAction action("ocf:bench:agent key=value other='two words'", options);
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(action.run_return_ocf_status("monitor"));
    if (++n % 64 == 0) {
      state.PauseTiming();
      s.trim_log();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OcfStatusRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnFloor(benchmark::State& state) {
  Setup s;
  zundar::platform::Command cmd;
  cmd.program = s.agent.string();
  cmd.args = {"monitor"};
  int n = 0;
  for (auto _ : state) {
    zundar::platform::Child child = zundar::platform::Child::spawn(cmd);
    benchmark::DoNotOptimize(child.wait());
    if (++n % 64 == 0) {
      state.PauseTiming();
      s.trim_log();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SpawnFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor with the same work around the spawn: both outputs captured.
void BM_SpawnCaptureFloor(benchmark::State& state) {
  Setup s;
  zundar::platform::Command cmd;
  cmd.program = s.agent.string();
  cmd.args = {"monitor"};
  cmd.env = {{"OCF_RESKEY_key", "value"}, {"OCF_RESKEY_other", "two words"}};
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zundar::platform::run_output(cmd));
    if (++n % 64 == 0) {
      state.PauseTiming();
      s.trim_log();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SpawnCaptureFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
