// The agent program's log filter against hostile expressions: a class of
// thousands of code points repeated 999 times, on messages up to 16 KB that
// never quite match. The time per byte should stay flat as the class grows;
// scanning a class range by range made the 10,000-point case take minutes.
#include <benchmark/benchmark.h>

#include <string>

#include "regex.hpp"

namespace {

std::string utf8(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// "[<n code points, one by one>a]{999}#"
std::string hostile(int points) {
  std::string e = "[";
  for (int i = 0; i < points; ++i) e += utf8(0x4E00 + static_cast<char32_t>(i));
  return e + "a]{999}#";
}

void BM_LargeClassRepeated(benchmark::State& state) {
  const kolvar::Regex re = kolvar::Regex::compile(hostile(static_cast<int>(state.range(0))));
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(1))) text += utf8(0x4E00) + "a";
  for (auto _ : state) benchmark::DoNotOptimize(re.search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LargeClassRepeated)
    ->Args({10, 16 * 1024})
    ->Args({1000, 16 * 1024})
    ->Args({10000, 1024})
    ->Args({10000, 16 * 1024})
    ->Unit(benchmark::kMillisecond);

// A plain level filter's expression on the same message, for scale.
void BM_PlainExpression(benchmark::State& state) {
  const kolvar::Regex re = kolvar::Regex::compile("exit code: [0-9]+$");
  std::string text(16 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(re.search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainExpression)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
