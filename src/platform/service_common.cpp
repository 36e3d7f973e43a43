/*
 * Maps a service state to its fixed text and wait hint, holding no data of its own. The hint
 * follows from the pending test.
 */
#include "platform/service.hpp"

namespace zundar::platform::service {

const char* state_name(State s) {
  switch (s) {
    case State::Stopped:
      return "stopped";
    case State::StartPending:
      return "start pending";
    case State::StopPending:
      return "stop pending";
    case State::Running:
      return "running";
    case State::ContinuePending:
      return "continue pending";
    case State::PausePending:
      return "pause pending";
    case State::Paused:
      return "paused";
  }
  // Reached only by a value that matches no enumerator, which then yields empty text.
  return "";
}

bool state_is_something_pending(State s) {
  return s == State::StartPending || s == State::StopPending || s == State::ContinuePending ||
         s == State::PausePending;
}

uint32_t wait_hint_millis(State s) { return state_is_something_pending(s) ? 10000 : 0; }

}  // namespace zundar::platform::service
