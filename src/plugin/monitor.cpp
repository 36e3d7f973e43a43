/*
 * Compares file times with the moment the monitor thread started, which stands for the last
 * reload, and warns about files changed since. The thread sleeps on a condition variable between
 * passes; the destructor sets the shared flag, wakes the thread and joins it. Nothing is
 * remembered from pass to pass, so a file that still qualifies is reported again each time.
 */
#include "plugin/monitor.hpp"

#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "plugin/systemd.hpp"
#include "util/log.hpp"
#include "util/saturating_time.hpp"

namespace zundar::plugin {

namespace {

using SysTime = std::chrono::system_clock::time_point;
constexpr std::chrono::seconds kMinAge{20};

std::optional<SysTime> modified(const std::filesystem::path& p) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(t));
}

// A file counts as changed after the last reload when it is at least 20
// seconds old and younger than the last reload.
bool changed_since(const std::filesystem::path& p, SysTime now,
                   std::chrono::system_clock::duration lr_elapsed) {
  const auto mtime = modified(p);
  // A file whose time cannot be read, or lies in the future, counts as unchanged.
  if (!mtime || *mtime > now) return false;
  const auto toml_elapsed = now - *mtime;
  if (toml_elapsed < kMinAge) return false;
  // With a reload 100 seconds ago, a file written 50 seconds ago counts and one written 150
  // seconds ago does not; one written 10 seconds ago was already left to a later pass.
  return lr_elapsed > toml_elapsed;
}

std::string quoted(const std::filesystem::path& p) {
  return debug_string(utf8::from_u8string(p.u8string()));
}

}  // namespace

void monitor_run(const std::vector<PluginCfg>& cfgs,
                 const std::optional<std::string>& snippets_path, SysTime last_reload,
                 SysTime now) {
  // Without a snippets path the whole pass is skipped, the target units included.
  if (!snippets_path) return;
  std::vector<std::string> files;
  try {
    files = config::files_with_extension_in(*snippets_path, "toml");
  } catch (const std::exception&) {
    return;
  }
  // The system clock can be set back, and then no age can be compared.
  if (now < last_reload) return;
  const auto lr_elapsed = now - last_reload;
  for (const auto& f : files) {
    const auto path = std::filesystem::path(utf8::to_u8string(f));
    if (changed_since(path, now, lr_elapsed)) {
      log::warn(
          kPluginTarget,
          "toml file {} is newer than last service reload. 'systemctl reload zundar' required",
          quoted(path));
    }
  }
  for (const auto& cfg : cfgs) {
    const auto* prom = std::get_if<promoter::PromoterConfig>(&cfg.value());
    if (prom == nullptr) continue;
    for (const auto& [name, res] : prom->resources) {
      if (res.runner != promoter::Runner::Systemd) continue;
      const auto target = systemd::escaped_services_target_dir(name) / "zundar.conf";
      if (changed_since(target, now, lr_elapsed)) {
        log::warn(kPluginTarget,
                  "systemd target unit {} is older than last service reload. 'systemctl reload "
                  "zundar' required",
                  quoted(target));
      }
    }
  }
}

std::chrono::seconds MonitorGuard::period(uint64_t interval) {
  // A setting of 5 gives 30 seconds and 90 stays 90. Zero would give 30 too, so the thread checks
  // for it before calling this.
  return saturating_seconds(std::max<uint64_t>(interval, 30));
}

MonitorGuard::MonitorGuard(std::vector<PluginCfg> cfgs, std::optional<std::string> snippets_path,
                           uint64_t interval) {
  handle_.emplace(
      [cfgs = std::move(cfgs), snippets_path = std::move(snippets_path), interval, quit = quit_] {
        const auto last_reload = std::chrono::system_clock::now();
        if (interval == 0) return;
        const auto every = period(interval);
        auto next = saturating_add(std::chrono::steady_clock::now(), every);
        std::unique_lock lk(quit->mu);
        for (;;) {
          // The flag is tested before sleeping, so a quit set during a pass is seen without its
          // notification.
          if (quit->cv.wait_until(lk, next, [&] { return quit->quit; })) {
            log::trace(kPluginTarget, "monitor: received quit");
            return;
          }
          // Counting from the planned time, not from now, keeps the duration of a pass from
          // shifting the schedule.
          next = saturating_add(next, every);
          // Unlocked during the pass, so the destructor can set the flag meanwhile.
          lk.unlock();
          log::trace(kPluginTarget, "monitor: starting run");
          monitor_run(cfgs, snippets_path, last_reload);
          lk.lock();
        }
      });
}

MonitorGuard::~MonitorGuard() {
  {
    std::lock_guard lk(quit_->mu);
    quit_->quit = true;
  }
  quit_->cv.notify_all();
  if (handle_ && handle_->joinable()) handle_->join();
}

}  // namespace zundar::plugin
