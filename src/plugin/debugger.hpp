// The debugger plugin: writes every update it receives into the log, at
// debug level, as the update's multi-line debug form.
#pragma once

#include <memory>

#include "plugin/plugin.hpp"

namespace zundar::plugin::debugger {

inline constexpr const char* kDebuggerTarget = "zundar::plugin::debugger";

class Debugger : public Plugin {
 public:
  explicit Debugger(DebuggerConfig cfg) : cfg_(std::move(cfg)) {}
  static std::unique_ptr<Plugin> create(DebuggerConfig cfg) {
    return std::make_unique<Debugger>(std::move(cfg));
  }

  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

 private:
  DebuggerConfig cfg_;
};

}  // namespace zundar::plugin::debugger
