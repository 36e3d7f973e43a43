// The resource-agent program's entry. Its agents come later; for now the
// program only tells its name and version.
#include <cstdio>

#ifndef KOLVAR_VERSION
#define KOLVAR_VERSION "0.0.0"
#endif

int main() {
  std::printf("kolvar %s\n", KOLVAR_VERSION);
  return 0;
}
