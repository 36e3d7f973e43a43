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

void BM_SpawnAndWait(benchmark::State& state) {
  zundar::platform::Command cmd;
  cmd.program = fake_path();
  cmd.std_in = zundar::platform::Stdio::Null;
  for (auto _ : state) {
    auto out = zundar::platform::run_output(cmd);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zundar::platform::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
