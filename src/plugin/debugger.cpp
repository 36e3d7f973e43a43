#include "plugin/debugger.hpp"

#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::plugin::debugger {

Debugger::Debugger(DebuggerConfig cfg, std::function<bool()> stopping)
    : cfg_(std::move(cfg)), stopping_(std::move(stopping)) {
  if (!stopping_) stopping_ = [] { return wait_timeout_interruptible::is_aborted(); };
}

void Debugger::run(Receiver<SharedUpdate> rx) {
  log::trace(kDebuggerTarget, "run: start");
  bool stopped = false;
  size_t not_logged = 0;
  while (auto update = rx.recv()) {
    // A dump's worth of updates may wait here, each a long record: the
    // stop does not wait for them to be written.
    if (!stopped) stopped = stopping_();
    if (stopped) {
      ++not_logged;
      continue;
    }
    // The text is built only when a destination takes debug records.
    if (log::enabled(log::Level::Debug)) {
      log::debug(kDebuggerTarget, "{}", debug_pretty(**update));
    }
  }
  if (not_logged != 0) {
    log::info(kDebuggerTarget, "run: the daemon is stopping: {} updates not logged", not_logged);
  }
  log::trace(kDebuggerTarget, "run: exit");
}

}  // namespace zundar::plugin::debugger
