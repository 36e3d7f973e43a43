#include "plugin/promoter/promoter.hpp"

#include <algorithm>
#include <unordered_map>

#include "ocf/ocf_linear_resources.hpp"
#include "plugin/promoter/decisions.hpp"
#include "util/log.hpp"
#include "util/utils.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::plugin::promoter {

namespace {

constexpr Millis kLastStartBack{21'000};

}  // namespace

bool SteadyClock::sleep_for(Millis d) {
  // A delay may be days long: the daemon's stop must not wait for it.
  return wait_timeout_interruptible::sleep_unless_aborted(d);
}

Collaborators real_collaborators() {
  Collaborators c;
  c.node_name = [] { return utils::uname_n(); };
  c.backing_devices = [](const std::string& resource) { return get_backing_devices(resource); };
  c.make_agent_list = [](const std::vector<std::string>& start,
                         const std::string& resource) -> std::unique_ptr<AgentList> {
    return std::make_unique<ocf::OcfLinearResources>(start, resource);
  };
  c.is_aborted = [] { return wait_timeout_interruptible::is_aborted(); };
  c.clock = std::make_shared<SteadyClock>();
  return c;
}

Instant initial_last_start(Instant now) {
  return now.time_since_epoch() < kLastStartBack ? now : now - kLastStartBack;
}

void Promoter::run(Receiver<SharedUpdate> rx) {
  Clock& clock = *env_.clock;
  std::vector<std::string> names;
  for (const auto& [name, opts] : cfg_.resources) names.push_back(name);

  std::unordered_map<std::string, std::unique_ptr<AgentList>> ocf_agents;
  for (const auto& name : names) {
    ocf_agents.emplace(name, env_.make_agent_list(cfg_.resources.at(name).start, name));
  }

  const UpdateFilter names_filter = namefilter(names);
  const UpdateFilter type_exists = typefilter(velk::EventType::Exists);
  const UpdateFilter type_change = typefilter(velk::EventType::Change);

  Ticker monitor_ticker(clock.now(), kMonitorPeriod);
  Ticker promotion_ticker(clock.now(), kPromotionPeriod);
  PromoterState state{initial_last_start(clock.now()), {}};

  enum Source { Monitor, Promotion, Message };
  // The source looked at first turns round, so a busy channel cannot keep the
  // ticks from being taken and the other way round.
  int first = Monitor;
  const auto stopping = [&] {
    if (!env_.is_aborted()) return false;
    log::debug(kPromoterTarget, "promoter plugin: abort signalled, stopping loop");
    return true;
  };
  for (;;) {
    // Also before the first operation and after every wait, not only after
    // an operation: once the daemon stops, no update or tick may still
    // start or stop anything.
    if (stopping()) return;
    std::optional<SharedUpdate> msg;
    RecvStatus status = RecvStatus::Timeout;
    int taken = -1;
    const Instant now = clock.now();
    for (int k = 0; k < 3 && taken < 0; ++k) {
      const int source = (first + k) % 3;
      if (source == Monitor && monitor_ticker.ready(now)) taken = Monitor;
      if (source == Promotion && promotion_ticker.ready(now)) taken = Promotion;
      if (source == Message) {
        status = clock.recv_until(rx, now, msg);
        if (status != RecvStatus::Timeout) taken = Message;
      }
    }
    if (taken < 0) {
      status = clock.recv_until(rx, std::min(monitor_ticker.due(), promotion_ticker.due()), msg);
      if (status == RecvStatus::Timeout) continue;
      taken = Message;
    }
    first = (taken + 1) % 3;
    if (stopping()) return;

    if (taken == Monitor) {
      monitor_ticker.take(clock.now());
      for (auto& [name, list] : ocf_agents) {
        // A list whose monitor fails has logged that and stopped itself.
        try {
          list->monitor();
        } catch (const Error&) {
        }
      }
    } else if (taken == Promotion) {
      promotion_ticker.take(clock.now());
      for (const auto& name : state.may_promote) {
        const uint64_t sleep_s =
            get_preferred_nodes_sleep_s(cfg_.resources.at(name).preferred_nodes, env_);
        const uint64_t sleep_ms = sat_mul(sleep_s, 1000);
        if (start_too_fast(clock.now(), state.last_start, sleep_ms)) {
          log::debug(kPromoterTarget,
                     "got may_promote but start interval for '{}' too fast (we may promote, but "
                     "we don't)",
                     name);
          continue;
        }
        if (sleep_ms != 0 && !clock.sleep_for(as_millis(sleep_ms))) {
          log_stopped_before_start(name);
          break;
        }
        state.last_start = clock.now();
        // The list logs its own failures; the name stays, so the start is
        // tried again while the resource may be promoted.
        try {
          ocf_agents.at(name)->start();
        } catch (const Error&) {
        }
      }
    } else {
      if (status == RecvStatus::Closed) return;
      const SharedUpdate& update = *msg;
      if ((type_change(update) || type_exists(update)) && names_filter(update)) {
        process_velk_event(update, cfg_, state, *ocf_agents.at(update->get_name()), env_);
      }
    }
  }
}

}  // namespace zundar::plugin::promoter
