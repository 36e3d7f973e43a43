// The control program's entry. Its commands come later; for now the program
// only tells its name and version.
#include <cstdio>

#include "../../platform/system.hpp"
#include "version.hpp"

int main() {
  zundar::platform::init_process();
  std::printf("zundarctl %s\n", zundar::kVersion);
  return 0;
}
