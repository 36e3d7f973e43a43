// The daemon's frame: logging set-up (and later the service main).
#pragma once

#include <vector>

#include "config/config.hpp"

namespace zundar::main_windows {

inline constexpr const char* kTarget = "zundar::main_windows";

// Installs the process-wide logger with one destination per entry, in order.
// Called once per process; a file that cannot be opened fails with the
// system's error and installs nothing.
void init_loggers(std::vector<config::LogConfig> logs);

}  // namespace zundar::main_windows
