/*
 * Writes a log level's name, using the enumerator's numeric value as index.
 */
#include "config.hpp"

namespace zundar::log {

void debug_fmt(debug::Writer& w, LevelFilter f) {
  static constexpr const char* names[] = {"Off", "Error", "Warn", "Info", "Debug", "Trace"};
  w.raw(names[static_cast<int>(f)]);
}

}  // namespace zundar::log
