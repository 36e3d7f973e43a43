#include "main_windows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "main/service_main.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "util/log.hpp"

namespace zundar::main_windows {

void init_loggers(std::vector<config::LogConfig> logs) {
  std::vector<log::Destination> destinations;
  for (const auto& lc : logs) {
    if (!lc.file) {
      destinations.push_back({lc.level, log::stderr_output()});
      continue;
    }
    destinations.push_back(
        {lc.level, with_context(fmt::format("Could not open the log file '{}'", *lc.file),
                                [&] { return log::file_output(*lc.file); })});
  }
  try {
    log::install(std::move(destinations));
  } catch (Error& e) {
    throw std::move(e).context("failed to set up logging");
  }
}

void answer_help_and_version(const std::vector<std::string>& args) {
  const bool asked = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [](auto& a) {
    return a == "-h" || a == "--help" || a == "-V" || a == "--version";
  });
  // The service main's own parser answers, and ends the process: the help
  // text is the same wherever it is asked for.
  if (asked) parse_cli(args);
}

namespace {

// How to install the service, with this program's path: `sc` takes a path
// with blanks only inside quotes of its own.
std::string install_hint() {
  std::string path = "C:\\zundar\\zundar.exe";
  try {
    path = platform::executable_path();
  } catch (const Error&) {
  }
  const std::string bin =
      path.find(' ') == std::string::npos ? path : fmt::format("\"\\\"{}\\\"\"", path);
  return fmt::format(
      "zundar runs as the Windows service `{0}`, not from a console; install it from an "
      "administrator prompt with `sc create {0} binPath= {1} start= auto`, then start it "
      "with `net start {0}`",
      kServiceName, bin);
}

}  // namespace

void report_entry_error(const Error& e) {
  if (!platform::service::not_started_by_service_manager(e)) {
    platform::write_stderr(e.report());
    return;
  }
  const std::string report = Error(e).context(install_hint()).report();
  // The console is what the operator who started it sees; "stderr.log"
  // keeps a record of the attempt, as of every failed start.
  platform::write_original_stderr(report);
  platform::write_stderr(report);
}

}  // namespace zundar::main_windows
