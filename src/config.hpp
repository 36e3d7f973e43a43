// Configuration records read from the main file and its snippets.
#pragma once

#include <optional>
#include <string>

#include "debug_fmt.hpp"
#include "log.hpp"

namespace zundar::log {
void debug_fmt(debug::Writer& w, LevelFilter f);
}

namespace zundar::config {

// One log destination: standard error when `file` is absent.
struct LogConfig {
  log::LevelFilter level = log::LevelFilter::Info;
  std::optional<std::string> file;
};
ZUNDAR_DEBUG_RECORD(LogConfig, level, file)

}  // namespace zundar::config
