// Building the metrics exposition for 1,000 resources x 4 volumes x 2 peers:
//   - BM_Rebuild: one resource changes, the whole text is built again;
//   - BM_Cached: a request between changes (the shared cached text).
#include <benchmark/benchmark.h>

#include "metrics_model.hpp"
#include "plugin/prometheus/metrics.hpp"

using zundar::plugin::prometheus::Metrics;

namespace {

constexpr int kResources = 1000;

Metrics model(bool enums) {
  Metrics m(enums, {{9, 1, 7}, {9, 29, 0}});
  for (int r = 0; r < kResources; ++r) m.update(bench_metrics::resource(r));
  return m;
}

void BM_Rebuild(benchmark::State& state) {
  Metrics m = model(state.range(0) != 0);
  const auto changed = bench_metrics::resource(7);
  size_t bytes = m.get()->size();
  for (auto _ : state) {
    m.update(changed);
    benchmark::DoNotOptimize(m.get());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Rebuild)->Arg(0)->Arg(1)->ArgName("enums")->Unit(benchmark::kMillisecond);

void BM_Cached(benchmark::State& state) {
  Metrics m = model(false);
  m.get();
  for (auto _ : state) benchmark::DoNotOptimize(m.get());
}
BENCHMARK(BM_Cached);

}  // namespace

BENCHMARK_MAIN();
