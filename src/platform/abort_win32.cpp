/*
 * Implements the abort signal as one process-wide event object, created on first use by whichever
 * function needs it first. Setting it releases current and later waits alike, since nothing here
 * resets it.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "abort.hpp"
#include "win32.hpp"

namespace zundar::platform {

namespace {

HANDLE abort_event() {
  // Manual-reset, initially not set; never closed.
  static const HANDLE h = [] {
    // Manual reset matters: an auto-reset event would be consumed by the first wait that saw it,
    // and other waiters would miss the abort.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (e == nullptr) {
      std::fputs("In theory, CreateEvent should always succeed\n", stderr);
      std::abort();
    }
    return e;
  }();
  return h;
}

}  // namespace

void set_abort_event() { SetEvent(abort_event()); }

bool abort_event_is_set() { return WaitForSingleObject(abort_event(), 0) == WAIT_OBJECT_0; }

bool wait_abort_event(std::chrono::milliseconds d) {
  // In slices below INFINITE, which would mean no limit.
  constexpr std::chrono::milliseconds kSlice = std::chrono::hours(24);
  for (;;) {
    // A wait of 60 hours runs as 24, 24 and 12; zero or a negative length polls once.
    const auto step = std::min(std::max(d, std::chrono::milliseconds::zero()), kSlice);
    if (WaitForSingleObject(abort_event(), static_cast<DWORD>(step.count())) == WAIT_OBJECT_0) {
      return true;
    }
    d -= step;
    if (d <= std::chrono::milliseconds::zero()) return false;
  }
}

WaitOutcome wait_child_or_abort(const Child& child, uint32_t ms) {
  // INFINITE is 0xFFFFFFFF: the largest limit is no limit, as documented.
  HANDLE handles[2] = {reinterpret_cast<HANDLE>(child.raw_handle()), abort_event()};
  DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms);
  switch (r) {
    case WAIT_OBJECT_0:
      return WaitOutcome::ChildExited;
    case WAIT_OBJECT_0 + 1:
      return WaitOutcome::Aborted;
    case WAIT_TIMEOUT:
      return WaitOutcome::TimedOut;
    default:
      return WaitOutcome::Failed;
  }
}

}  // namespace zundar::platform
