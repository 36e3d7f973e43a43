/*
 * Turns one debugger entry into a DebuggerConfig and hashes it by id, its one field. In the table
 * form a missing id stays nullopt, which compares unequal to an empty string.
 */
#include "config/debugger_config.hpp"

#include <array>

#include "toml/reader.hpp"

namespace zundar::plugin::debugger {

void hash_append(Hasher& h, const DebuggerConfig& c) { zundar::hash_append(h, c.id); }

DebuggerConfig read_debugger_config(const config::Value& v) {
  static constexpr std::array<std::string_view, 1> fields{"id"};
  config::RecordReader r(v, "struct DebuggerConfig", fields, true);
  DebuggerConfig c;
  // In the positional form the one value is required.
  const config::Value* id = r.is_positional() ? &r.require("id") : r.get("id");
  if (id) c.id = config::read_string(*id);
  r.finish();
  return c;
}

}  // namespace zundar::plugin::debugger
