// The promoter plugin: fails a configured resource's services over to this
// node when it may be promoted here, monitors them and stops them when they
// fail or must go elsewhere.
#pragma once

#include <memory>

#include "config/promoter_config.hpp"
#include "plugin/plugin.hpp"
#include "plugin/promoter/agent_list.hpp"

namespace zundar::plugin::promoter {

inline constexpr Millis kMonitorPeriod{5'000};
inline constexpr Millis kPromotionPeriod{1'000};

// The collaborators of the running daemon: `hostname`, `velkadm`, the agent
// runner, the abort event and the machine's clock.
Collaborators real_collaborators();

// Where `last_start` begins: far enough back that the first start need not
// wait, unless the monotonic clock is younger than that.
Instant initial_last_start(Instant now);

class Promoter : public Plugin {
 public:
  Promoter(PromoterConfig cfg, Collaborators env) : cfg_(std::move(cfg)), env_(std::move(env)) {}
  static std::unique_ptr<Plugin> create(PromoterConfig cfg) {
    return std::make_unique<Promoter>(std::move(cfg), real_collaborators());
  }

  // Builds every resource's agent list, then handles updates and ticks until
  // the channel closes or the daemon stops. Throws the error of an agent
  // list that cannot be built.
  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

 private:
  PromoterConfig cfg_;
  Collaborators env_;
};

}  // namespace zundar::plugin::promoter
