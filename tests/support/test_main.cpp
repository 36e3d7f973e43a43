// main of every test program: the process set-up the real programs make, and
// the fakes beside the test executable first on PATH (Windows searches the
// executable's own directory first anyway).
#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  zundar::platform::init_process();
#ifndef _WIN32
  auto path = zundar::platform::get_env("PATH").value_or("");
  zundar::platform::set_env("PATH", zundar::testing::exe_dir() + ":" + path);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
