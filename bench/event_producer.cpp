// The fastest producer of event lines we can offer the reader: installed as
// "velksetup" in a folder of its own, it copies the file named by
// BENCH_EVENTS_FILE to its output in large blocks and ends, ignoring its
// arguments and input. No call log, no scenario, no line handling: what the
// reader sees is limited by the pipe alone.
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  const char* path = std::getenv("BENCH_EVENTS_FILE");
  if (path == nullptr) return 2;
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return 2;
  // Unbuffered output: every block goes to the pipe in one write.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<char> block(1 << 20);
  for (size_t n; (n = std::fread(block.data(), 1, block.size(), in)) > 0;) {
    if (std::fwrite(block.data(), 1, n, stdout) != n) return 1;
  }
  std::fclose(in);
  return 0;
}
