// The daemon's frame: the console side of the program entry and logging
// set-up (the service main is in service_main.hpp).
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace zundar {
class Error;
}

namespace zundar::main_windows {

inline constexpr const char* kTarget = "zundar::main_windows";

// Installs the process-wide logger with one destination per entry, in order.
// Called once per process; a file that cannot be opened fails with the
// system's error and installs nothing.
void init_loggers(std::vector<config::LogConfig> logs);

// Answers a help or version request (`-h`, `--help`, `-V`, `--version`
// among the arguments) on standard output and ends the process, before
// standard error goes to "stderr.log" and the service dispatcher is reached:
// started from a console, the program never gets further. Returns when
// there is no such request.
void answer_help_and_version(const std::vector<std::string>& args);

// Reports a failure of the program entry as "Error: " and its causes on
// standard error ("stderr.log" from its redirect on). A start outside the
// service manager also tells the console that the program runs as the
// service and how to install it.
void report_entry_error(const Error& e);

}  // namespace zundar::main_windows
