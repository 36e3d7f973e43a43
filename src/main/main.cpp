// The daemon's entry. The service frame comes later; for now the program
// only tells its name and version.
#include <cstdio>

#include "../platform/system.hpp"
#include "version.hpp"

int main() {
  zundar::platform::init_process();
  std::printf("zundar %s\n", zundar::kVersion);
  return 0;
}
