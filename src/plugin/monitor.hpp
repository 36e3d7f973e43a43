// The snippet monitor: warns when configuration snippets changed after the
// running configuration was taken in (they take effect at the next reload).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/plugin.hpp"

namespace zundar::plugin {

// One monitoring pass at the time `now`.
void monitor_run(const std::vector<PluginCfg>& cfgs, const std::optional<std::string>& snippets_path,
                 std::chrono::system_clock::time_point last_reload,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Owns the monitor thread; releasing it ends the thread (after a pass under
// way has finished).
class MonitorGuard {
 public:
  MonitorGuard(std::vector<PluginCfg> cfgs, std::optional<std::string> snippets_path,
               uint64_t snippets_monitoring_interval);
  ~MonitorGuard();
  MonitorGuard(const MonitorGuard&) = delete;
  MonitorGuard& operator=(const MonitorGuard&) = delete;

  // The period between passes for an interval setting: at least 30 seconds,
  // at most kLongestWait.
  static std::chrono::seconds period(uint64_t snippets_monitoring_interval);

 private:
  struct Quit {
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
  };
  std::shared_ptr<Quit> quit_ = std::make_shared<Quit>();
  std::optional<std::thread> handle_;
};

}  // namespace zundar::plugin
