// Memory of the model of a 1,000-resource node (4 volumes, 2 peers each):
// every allocation is counted while the full dump is parsed and merged.
// Prints the bytes the finished model holds and the peak while building it.
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "event_lines.hpp"

namespace {
std::atomic<long long> in_use{0};
std::atomic<long long> peak{0};
std::atomic<long long> count{0};

// Each block carries its size in front, so delete knows what to subtract.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  long long now = in_use.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long old = peak.load();
  while (now > old && !peak.compare_exchange_weak(old, now)) {
  }
  count.fetch_add(1);
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  in_use.fetch_sub(static_cast<long long>(*static_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

int main() {
  const auto lines = bench_lines::full_dump(1000);
  const long long base = in_use.load();
  peak.store(base);
  const long long allocs_before = count.load();
  {
    bench_lines::Model model;
    for (const auto& l : lines) {
      auto up = bench_lines::apply(model, zundar::events::parse_events2_line(l));
      (void)up;
    }
    const long long held = in_use.load() - base;
    fmt::print("lines: {}\n", lines.size());
    fmt::print("model bytes held: {} ({:.2f} MiB, {:.0f} bytes per resource)\n", held,
               static_cast<double>(held) / (1024.0 * 1024.0), static_cast<double>(held) / 1000.0);
    fmt::print("peak bytes while building: {} ({:.2f} MiB)\n", peak.load() - base,
               static_cast<double>(peak.load() - base) / (1024.0 * 1024.0));
    fmt::print(
        "allocations while building: {} ({:.1f} per line)\n", count.load() - allocs_before,
        static_cast<double>(count.load() - allocs_before) / static_cast<double>(lines.size()));
  }
  // Parsing alone: allocations for one line of each kind.
  for (const auto& l :
       {bench_lines::device_line("change", 1, 0, 9),
        bench_lines::peerdevice_line("change", 1, 1, 0, 9), bench_lines::connection_line(1, 1),
        bench_lines::path_line(1, 1), bench_lines::resource_line(1)}) {
    const long long before = count.load();
    auto ev = zundar::events::parse_events2_line(l);
    fmt::print("allocations to parse: {} for \"{:.40}...\"\n", count.load() - before, l);
  }
}
