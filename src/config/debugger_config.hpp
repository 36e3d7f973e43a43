// The debugger plugin's configuration: one `[[debugger]]` entry.
#pragma once

#include <optional>
#include <string>

#include "util/debug_fmt.hpp"
#include "util/hash.hpp"

namespace zundar::config {
struct Value;
}

namespace zundar::plugin::debugger {

struct DebuggerConfig {
  // Has no effect; the plugin host warns about it.
  std::optional<std::string> id;

  bool operator==(const DebuggerConfig&) const = default;
};
ZUNDAR_DEBUG_RECORD(DebuggerConfig, id)

void hash_append(Hasher& h, const DebuggerConfig& c);

// A table, or the positional form [id].
DebuggerConfig read_debugger_config(const config::Value& v);

}  // namespace zundar::plugin::debugger

template <>
struct std::hash<zundar::plugin::debugger::DebuggerConfig> {
  size_t operator()(const zundar::plugin::debugger::DebuggerConfig& c) const {
    return zundar::hash_of(c);
  }
};
