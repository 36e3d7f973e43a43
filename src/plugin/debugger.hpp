// The debugger plugin: writes every update it receives into the log, at
// debug level, as the update's multi-line debug form.
#pragma once

#include <functional>
#include <memory>

#include "plugin/plugin.hpp"

namespace zundar::plugin::debugger {

inline constexpr const char* kDebuggerTarget = "zundar::plugin::debugger";

class Debugger : public Plugin {
 public:
  // `stopping` tells that the daemon stops (the abort event unless a test
  // hands another): from then on the queue is dropped, not logged.
  explicit Debugger(DebuggerConfig cfg, std::function<bool()> stopping = {});
  static std::unique_ptr<Plugin> create(DebuggerConfig cfg) {
    return std::make_unique<Debugger>(std::move(cfg));
  }

  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

 private:
  DebuggerConfig cfg_;
  std::function<bool()> stopping_;
};

}  // namespace zundar::plugin::debugger
