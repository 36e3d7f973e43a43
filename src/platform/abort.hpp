// The process-wide abort event and the wait for a child process that the
// event can interrupt.
#pragma once

#include <chrono>
#include <cstdint>

#include "process.hpp"

namespace zundar::platform {

// Sets the event; it is never reset.
void set_abort_event();
// Polls the event without waiting.
bool abort_event_is_set();
// Waits until the event is set or `d` has passed (any length; zero only
// polls); true when the event is set.
bool wait_abort_event(std::chrono::milliseconds d);

enum class WaitOutcome { ChildExited, Aborted, TimedOut, Failed };

// Largest limit; it stands for no limit at all.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Waits until the child ends, the abort event is set or `ms` milliseconds
// pass, whichever comes first. When the child has ended and the event is set
// too, the child wins.
WaitOutcome wait_child_or_abort(const Child& child, uint32_t ms);

}  // namespace zundar::platform
