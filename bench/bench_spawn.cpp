// Start, capture and reap one short child: the cost of every agent action,
// `hostname` lookup and handler start. Runs the fake outside program.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace {

std::string fake_path() {
  auto bench_dir = std::filesystem::path(zundar::platform::executable_path()).parent_path();
  return (bench_dir.parent_path() / "tests" / "bin" / "hostname").string();
}

// The fake logs every call; its log is kept short so the figure is the
// spawn, not the fake reading a growing log.
void BM_SpawnAndWait(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "zundar-bench-spawn";
  std::filesystem::create_directories(dir);
  zundar::platform::set_env("FAKE_DIR", dir.string());
  zundar::platform::Command cmd;
  cmd.program = fake_path();
  cmd.std_in = zundar::platform::Stdio::Null;
  for (auto _ : state) {
    auto out = zundar::platform::run_output(cmd);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    std::filesystem::remove(dir / "calls.log");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  zundar::platform::set_env("FAKE_DIR", std::nullopt);
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMicrosecond);

// The platform layer's own share: a child that does nothing.
void BM_SpawnAndWaitTrue(benchmark::State& state) {
  zundar::platform::Command cmd;
  cmd.program = "true";
  cmd.std_in = zundar::platform::Stdio::Null;
  for (auto _ : state) {
    auto out = zundar::platform::run_output(cmd);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnAndWaitTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
