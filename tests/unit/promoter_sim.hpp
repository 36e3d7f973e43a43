// A simulated world for the promoter: a clock whose time moves only when the
// promoter sleeps, waits or runs an agent, updates delivered at scripted
// times, and agent lists that write what they are asked into one journal
// ("<seconds> <resource> <operation>"). Minutes of promoter behaviour run in
// milliseconds.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/velk.hpp"
#include "plugin/promoter/agent_list.hpp"

namespace zundar::testing {

namespace promoter = zundar::plugin::promoter;
using promoter::Instant;
using promoter::Millis;
using namespace std::chrono_literals;

class SimClock final : public promoter::Clock {
 public:
  // `origin` is how long the monotonic clock has run when the test begins.
  explicit SimClock(Millis origin = 100s) : origin_(origin), now_(Instant(origin)) {}

  Instant now() override { return now_; }
  // A sleep that reaches the daemon's stop ends there.
  bool sleep_for(Millis d) override {
    sleeps.push_back(d);
    // Compared as a difference: a delay of centuries would overflow the
    // instant's nanoseconds.
    if (stop_ && std::chrono::ceil<Millis>(*stop_ - now_) <= d) {
      now_ = std::max(now_, *stop_);
      return false;
    }
    now_ += d;
    return true;
  }
  void advance(Millis d) { now_ += d; }

  // Test time: milliseconds since the origin.
  Millis t() const { return std::chrono::duration_cast<Millis>(now_ - Instant(origin_)); }
  Instant at_t(Millis t) const { return Instant(origin_ + t); }
  std::string stamp() const {
    return fmt::format("{:.3f}", static_cast<double>(t().count()) / 1000);
  }

  // The update arrives at test time `t`; updates must be scripted in order.
  void deliver(Millis t, plugin::SharedUpdate u) { script_.push_back({at_t(t), std::move(u)}); }
  // The channel closes at test time `t`.
  void close(Millis t) { script_.push_back({at_t(t), nullptr}); }
  // The daemon's stop (its abort event) comes at test time `t`.
  void stop(Millis t) { stop_ = at_t(t); }
  bool stopped() const { return stop_ && *stop_ <= now_; }

  RecvStatus recv_until(Receiver<plugin::SharedUpdate>&, Instant deadline,
                        std::optional<plugin::SharedUpdate>& out) override {
    const Instant limit = std::max(now_, deadline);
    if (!script_.empty() && script_.front().when <= limit) {
      auto next = std::move(script_.front());
      script_.pop_front();
      now_ = std::max(now_, next.when);
      if (!next.update) return RecvStatus::Closed;
      out = std::move(next.update);
      return RecvStatus::Value;
    }
    // A script without its close would loop for ever.
    if (script_.empty() && limit > at_t(24h)) return RecvStatus::Closed;
    now_ = limit;
    return RecvStatus::Timeout;
  }

  std::vector<Millis> sleeps;

 private:
  struct Step {
    Instant when;
    plugin::SharedUpdate update;
  };
  Millis origin_;
  Instant now_;
  std::optional<Instant> stop_;
  std::deque<Step> script_;
};

// What the fake lists do: each operation can take time and fail.
struct SimAgents {
  explicit SimAgents(SimClock& clock) : clock(clock) {}
  SimClock& clock;
  std::vector<std::string> journal;
  // The next call of "<resource> <operation>" takes this long.
  std::map<std::string, Millis> takes;
  std::set<std::string> fails;
  // Resources whose list cannot be built, with the error's message.
  std::map<std::string, std::string> rejected;
  std::vector<std::string> built;
  std::function<void(const std::string& entry)> on_call;

  void call(const std::string& resource, const std::string& op) {
    const std::string key = resource + " " + op;
    journal.push_back(clock.stamp() + " " + key);
    if (auto it = takes.find(key); it != takes.end()) {
      clock.advance(it->second);
      takes.erase(it);
    }
    if (on_call) on_call(key);
    if (fails.count(key) != 0) throw Error(fmt::format("{} failed", key));
  }
  // Journal entries whose operation is `op`.
  std::vector<std::string> of(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& e : journal) {
      if (e.size() > op.size() && e.compare(e.size() - op.size(), op.size(), op) == 0 &&
          e[e.size() - op.size() - 1] == ' ') {
        out.push_back(e);
      }
    }
    return out;
  }
};

class SimList final : public promoter::AgentList {
 public:
  SimList(SimAgents& a, std::string resource) : a_(a), r_(std::move(resource)) {}
  void start() override { a_.call(r_, "start"); }
  void stop() override { a_.call(r_, "stop"); }
  void monitor() override { a_.call(r_, "monitor"); }
  void migrate_to(const std::string& n) override { a_.call(r_, "migrate_to " + n); }
  void node_lost(const std::string& n) override { a_.call(r_, "node_lost " + n); }
  // The promoter never uses the rest; a call shows in the journal.
  void prepare() override { a_.call(r_, "prepare"); }
  void shutdown() override { a_.call(r_, "shutdown"); }
  void mask() override { a_.call(r_, "mask"); }
  void unmask() override { a_.call(r_, "unmask"); }
  bool is_masked() override {
    a_.call(r_, "is_masked");
    return false;
  }
  std::string describe() override {
    a_.call(r_, "describe");
    return {};
  }
  void print_status() override { a_.call(r_, "print_status"); }
  std::vector<ocf::OcfState> ocf_state() override {
    a_.call(r_, "ocf_state");
    return {};
  }

 private:
  SimAgents& a_;
  std::string r_;
};

// Collaborators over the simulated world. `node` empty means the node name
// cannot be read; `backing` absent means the admin tool fails.
struct SimWorld {
  std::shared_ptr<SimClock> clock;
  SimAgents agents;
  std::string node = "node-a";
  std::optional<std::vector<std::string>> backing = std::vector<std::string>{};
  bool aborted = false;
  int node_name_calls = 0;

  explicit SimWorld(Millis origin = 100s)
      : clock(std::make_shared<SimClock>(origin)), agents(*clock) {}

  promoter::Collaborators collaborators() {
    promoter::Collaborators c;
    c.node_name = [this] {
      ++node_name_calls;
      if (node.empty()) throw Error("'hostname' not executed successfully, stdout: '', stderr: ''");
      return node;
    };
    c.backing_devices = [this](const std::string&) {
      if (!backing) throw Error("velkadm failed");
      return *backing;
    };
    c.make_agent_list = [this](const std::vector<std::string>&,
                               const std::string& name) -> std::unique_ptr<promoter::AgentList> {
      if (auto it = agents.rejected.find(name); it != agents.rejected.end()) {
        throw Error(it->second);
      }
      agents.built.push_back(name);
      return std::make_unique<SimList>(agents, name);
    };
    c.is_aborted = [this] { return aborted || clock->stopped(); };
    c.clock = clock;
    return c;
  }
};

// Updates as the core builds them.
inline velk::Resource resource(const std::string& name, velk::Role role,
                               std::vector<velk::DiskState> disks = {velk::DiskState::UpToDate}) {
  velk::Resource r = velk::Resource::with_name(name);
  r.role = role;
  int32_t volume = 0;
  for (auto d : disks) {
    velk::Device dev;
    dev.name = name;
    dev.volume = volume++;
    dev.disk_state = d;
    r.devices.push_back(dev);
  }
  return r;
}

inline plugin::SharedUpdate resource_update(const velk::Resource& r, velk::ResourceUpdateState old,
                                            velk::ResourceUpdateState now,
                                            velk::EventType et = velk::EventType::Change) {
  velk::Resource snap = r;
  snap.role = now.role;
  snap.may_promote = now.may_promote;
  return std::make_shared<const velk::PluginUpdate>(
      velk::ResourcePluginUpdate{et, r.name, old, now, snap});
}

// A rising may-promote edge of a Secondary resource.
inline plugin::SharedUpdate may_promote(const velk::Resource& r, bool old = false,
                                        bool now = true) {
  return resource_update(r, {velk::Role::Secondary, old, 0}, {velk::Role::Secondary, now, 0});
}

}  // namespace zundar::testing
