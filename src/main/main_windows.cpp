#include "main_windows.hpp"

#include "base/error.hpp"
#include "util/log.hpp"

namespace zundar::main_windows {

void init_loggers(std::vector<config::LogConfig> logs) {
  std::vector<log::Destination> destinations;
  for (const auto& lc : logs) {
    destinations.push_back({lc.level, lc.file ? log::file_output(*lc.file) : log::stderr_output()});
  }
  try {
    log::install(std::move(destinations));
  } catch (Error& e) {
    throw std::move(e).context("failed to set up logging");
  }
}

}  // namespace zundar::main_windows
