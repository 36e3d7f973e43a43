// Where a resource is Primary right now: here, on a named peer, or nowhere
// known. Asks the device tool for the resource's status.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>

namespace zundar::velk {

class PrimaryOn {
 public:
  struct Local {
    std::string node;  // this node's name
  };
  struct Remote {
    std::string connection;  // the connection whose peer is Primary
  };
  struct None {};
  using Value = std::variant<Local, Remote, None>;

  PrimaryOn(Local v) : value_(std::move(v)) {}
  PrimaryOn(Remote v) : value_(std::move(v)) {}
  PrimaryOn(None v) : value_(v) {}
  const Value& value() const noexcept { return value_; }

  // The node name, the connection name, or "unknown".
  std::string display() const;
  // "this node", "node '{}'" or "<unknown>"; the flag changes nothing.
  std::string terminal(bool flag) const;

 private:
  Value value_;
};

// Runs `velksetup status --json <res>`. Fails with the system's error when
// the tool cannot be started, "'velksetup status' not executed
// successfully", the JSON reader's error, "resources length from velksetup
// status not exactly 1", or the node-name lookup's error.
PrimaryOn get_primary(const std::string& res);

}  // namespace zundar::velk

template <>
struct fmt::formatter<zundar::velk::PrimaryOn> : fmt::formatter<std::string> {
  auto format(const zundar::velk::PrimaryOn& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.display(), ctx);
  }
};
