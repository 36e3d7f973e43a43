// The handler plugin: runs a rule's command through the shell for every
// per-object update that the rule's pattern matches, and never waits for it.
// A detached waiter thread per handler collects its exit status and output
// and logs them.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/umh_config.hpp"
#include "model/velk_pattern.hpp"
#include "plugin/plugin.hpp"

namespace zundar::plugin::umh {

inline constexpr const char* kUmhTarget = "zundar::plugin::umh";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variables every handler gets last, so nothing overrides them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCommonEnv{{
    {"HOME", "/"},
    {"TERM", "Linux"},
    {"PATH", "/sbin:/usr/sbin:/bin:/usr/bin"},
}};
inline constexpr const auto& common_env() { return kCommonEnv; }

// A handler's whole environment: the update's variables (in name order),
// then the rule's `env`, then the common ones. Names that differ only in
// letter case are one variable, on every platform alike: a later entry
// replaces an earlier one, name spelling included. Fails with `Error` for a
// name that is empty or holds "=", and for a NUL in a name or value.
EnvList handler_env(const velk::EnvMap& update_env,
                    const std::map<std::string, std::string>& rule_env);

// Starts `sh -c command` with the handler environment, standard input empty
// and both outputs captured, and hands the child to a waiter thread. Never
// waits and never throws: every failure is logged. `shell` is "sh" but for
// tests of a node without one.
void spawn_command(const std::string& command, const velk::EnvMap& update_env,
                   const std::map<std::string, std::string>& rule_env,
                   const std::string& shell = "sh");

// The common part of each rule whose pattern matches `update`, in list
// order, tested one at a time as the sequence is walked. `update` and
// `rules` must outlive the sequence.
template <class Update, class Pattern>
auto get_handlers_by_pattern(const Update& update, const std::vector<RulePair<Pattern>>& rules) {
  return rules | std::views::filter([&update](const RulePair<Pattern>& r) {
           return velk::matches(update, r.second);
         }) |
         std::views::transform(
             [](const RulePair<Pattern>& r) -> const CommonRule& { return r.first; });
}

class UMH : public Plugin {
 public:
  // `stopping` tells that the daemon stops (the abort event unless a test
  // hands another): from then on no handler is started, and what is still
  // queued is only counted.
  explicit UMH(UMHConfig cfg, std::function<bool()> stopping = {});
  static std::unique_ptr<Plugin> create(UMHConfig cfg) {
    return std::make_unique<UMH>(std::move(cfg));
  }

  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

 private:
  template <class Update, class Pattern>
  void handle(const Update& update, const std::vector<RulePair<Pattern>>& rules);

  std::vector<ResourceRulePair> resource_rules_;
  std::vector<DeviceRulePair> device_rules_;
  std::vector<PeerDeviceRulePair> peer_device_rules_;
  std::vector<ConnectionRulePair> connection_rules_;
  UMHConfig cfg_;
  std::function<bool()> stopping_;
  bool stopped_ = false;
  // Handler runs that matched once the stop was seen, and were left out.
  size_t not_started_ = 0;
};

}  // namespace zundar::plugin::umh
