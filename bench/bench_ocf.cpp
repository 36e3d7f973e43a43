// One status run of a trivial agent (spawn, both pipes read while waiting,
// reap, status) beside two floors of the process facility alone: the same
// program started and reaped, and started with both outputs captured. The
// agent is the system's `true` installed as ocf/bench/agent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "ocf/ocf.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("zundar-bench-ocf-" + std::to_string(::getpid()));
  fs::path agent;
  Setup() {
    fs::create_directories(dir / "ocf" / "bench");
    agent = dir / "ocf" / "bench" / "agent";
    // The system's `true`: a program that does nothing, built without our
    // sanitizers, so the figures are the spawn and the runner.
    const fs::path trivial = fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true";
    fs::copy_file(trivial, agent, fs::copy_options::overwrite_existing);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_OcfStatusRun(benchmark::State& state) {
  Setup s;
  zundar::ocf::OcfRunOptions options;
  options.base_dir = s.dir.string();
  zundar::ocf::OcfAction action("ocf:bench:agent key=value other='two words'", options);
  for (auto _ : state) {
    benchmark::DoNotOptimize(action.run_return_ocf_status("monitor"));
  }
}
BENCHMARK(BM_OcfStatusRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnFloor(benchmark::State& state) {
  Setup s;
  zundar::platform::Command cmd;
  cmd.program = s.agent.string();
  cmd.args = {"monitor"};
  for (auto _ : state) {
    zundar::platform::Child child = zundar::platform::Child::spawn(cmd);
    benchmark::DoNotOptimize(child.wait());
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
  for (auto _ : state) {
    benchmark::DoNotOptimize(zundar::platform::run_output(cmd));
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
