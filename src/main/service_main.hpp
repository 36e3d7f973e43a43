// The daemon's frame: program entry, service main, start-up, the main loop
// of reload, flush and stop, and shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "events/events.hpp"
#include "main/core.hpp"
#include "util/channel.hpp"

namespace zundar::main_windows {

inline constexpr const char* kServiceName = "zundar";

// The command line.
struct CliOpt {
  std::string config = "zundar.toml";
  bool allow_tty = false;
};

// Parses the process's own arguments (the first being the program). A help
// or version request prints to standard output and ends the process with
// 0; a rejected command line is written to standard error and ends it with
// 1.
CliOpt parse_cli(const std::vector<std::string>& args);

// Reads the configuration and, when a promoter is configured, checks the
// minimum versions of the device tools; refuses a plugin configured twice. `interrupted` (when
// given) ends a version check whose tool hangs once it answers true.
config::Config get_config(const std::string& path, const std::function<bool()>& interrupted = {});

// Creates the control pipe and its accept thread; the commands go to
// `requests`. The name is the platform's default unless ZUNDAR_CONTROL_NAME
// is set.
void setup_signals(std::shared_ptr<ControlRequests> requests);

// Start-up and main loop; returns when the daemon stops.
void the_real_main();

// Runs the_real_main and logs its failure; never fails.
void run_service();

// The program entry: the installation directory as working directory,
// standard error to "stderr.log", then the service dispatcher. Returns the
// process's exit code when the dispatcher cannot run.
int main_entry(int argc, char** argv);

}  // namespace zundar::main_windows
