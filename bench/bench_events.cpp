// The daemon's main road: event lines parsed, merged into the model and
// turned into plugin updates.
#include <benchmark/benchmark.h>

#include <memory>

#include "event_lines.hpp"

namespace {

using bench_lines::Model;
using zundar::events::parse_events2_line;

constexpr int kResources = 1000;

// A realistic mix of a running node: device and peer-device statistics,
// connection lines.
void BM_ParseMixedLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int r = 0; r < 100; ++r) {
    for (int v = 0; v < 4; ++v) lines.push_back(bench_lines::device_line("change", r, v, 5));
    for (int p = 1; p <= 2; ++p) {
      lines.push_back(bench_lines::connection_line(r, p));
      for (int v = 0; v < 4; ++v) {
        lines.push_back(bench_lines::peerdevice_line("change", r, p, v, 5));
      }
    }
  }
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto ev = parse_events2_line(l);
      benchmark::DoNotOptimize(ev);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseMixedLines);

// A new child's full dump into an empty model: 1,000 resources with 4
// volumes and 2 peers, every line a first sight and so an update.
void BM_FullDump(benchmark::State& state) {
  const auto lines = bench_lines::full_dump(kResources);
  for (auto _ : state) {
    Model model;
    model.reserve(kResources);
    size_t updates = 0;
    for (const auto& l : lines) {
      auto up = bench_lines::apply(model, parse_events2_line(l));
      updates += up.has_value();
      benchmark::DoNotOptimize(up);
    }
    benchmark::DoNotOptimize(updates);
    state.PauseTiming();  // freeing the model is not part of the dump
    model = Model();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(lines.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_FullDump)->Unit(benchmark::kMillisecond);

// The same, plus what the core adds per event: the update shared by
// reference count and the whole-resource copy for the Event plugins.
void BM_FullDumpWithResourceOnly(benchmark::State& state) {
  const auto lines = bench_lines::full_dump(kResources);
  for (auto _ : state) {
    Model model;
    model.reserve(kResources);
    for (const auto& l : lines) {
      auto ev = parse_events2_line(l);
      std::string name = std::visit(
          [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, zundar::events::EventUpdate::Resource>) {
              return e.resource.name;
            } else if constexpr (std::is_same_v<T, zundar::events::EventUpdate::Device>) {
              return e.device.name;
            } else if constexpr (std::is_same_v<T, zundar::events::EventUpdate::PeerDevice>) {
              return e.peerdevice.name;
            } else if constexpr (std::is_same_v<T, zundar::events::EventUpdate::Connection>) {
              return e.connection.name;
            } else if constexpr (std::is_same_v<T, zundar::events::EventUpdate::Path>) {
              return e.path.name;
            } else {
              return {};
            }
          },
          ev.value);
      auto up = bench_lines::apply(model, std::move(ev));
      std::shared_ptr<const zundar::velk::PluginUpdate> shared;
      if (up) shared = std::make_shared<const zundar::velk::PluginUpdate>(std::move(*up));
      auto only = std::make_shared<const zundar::velk::PluginUpdate>(
          zundar::velk::PluginUpdate::ResourceOnly{zundar::velk::EventType::Change,
                                                   model.at(name)});
      benchmark::DoNotOptimize(shared);
      benchmark::DoNotOptimize(only);
    }
    state.PauseTiming();
    model = Model();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_FullDumpWithResourceOnly)->Unit(benchmark::kMillisecond);

// Poll ticks on a populated model: only counters move, so no update.
void BM_StatisticsOnly(benchmark::State& state) {
  Model model;
  for (const auto& l : bench_lines::full_dump(kResources)) {
    bench_lines::apply(model, parse_events2_line(l));
  }
  std::vector<std::vector<std::string>> ticks;
  for (unsigned long long t = 1; t <= 4; ++t)
    ticks.push_back(bench_lines::stats_tick(kResources, t));
  size_t updates = 0;
  size_t lines = 0;
  size_t t = 0;
  for (auto _ : state) {
    for (const auto& l : ticks[t++ % ticks.size()]) {
      auto up = bench_lines::apply(model, parse_events2_line(l));
      updates += up.has_value();
    }
    lines += ticks[0].size();
  }
  if (updates != 0) state.SkipWithError("a statistics line produced an update");
  state.counters["lines_per_tick"] = static_cast<double>(ticks[0].size());
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_StatisticsOnly)->Unit(benchmark::kMillisecond);

// Replay of the whole model, as a reload does it for new plugins.
void BM_ReplayModel(benchmark::State& state) {
  Model model;
  for (const auto& l : bench_lines::full_dump(kResources)) {
    bench_lines::apply(model, parse_events2_line(l));
  }
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& [name, res] : model) n += res.to_plugin_updates().size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReplayModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
