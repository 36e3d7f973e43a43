#include "plugin/debugger.hpp"

#include "util/log.hpp"

namespace zundar::plugin::debugger {

void Debugger::run(Receiver<SharedUpdate> rx) {
  log::trace(kDebuggerTarget, "run: start");
  while (auto update = rx.recv()) {
    // The text is built only when a destination takes debug records.
    if (log::enabled(log::Level::Debug)) {
      log::debug(kDebuggerTarget, "{}", debug_pretty(**update));
    }
  }
  log::trace(kDebuggerTarget, "run: exit");
}

}  // namespace zundar::plugin::debugger
