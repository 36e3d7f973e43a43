// The daemon's stop reaches every child some thread waits for: a process-wide
// abort event, set once at stop, and a list of registered children that the
// stop terminates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/process.hpp"

namespace zundar::wait_timeout_interruptible {

inline constexpr const char* kTarget = "zundar::wait_timeout_interruptible_windows";

// Keeps one child in the list of children that abort_child_processes
// terminates. Drop it before the child's handle is closed.
class AbortHandleGuard {
 public:
  // Registering after the abort terminates the child at once: a child
  // started during shutdown must not outlive the daemon.
  static AbortHandleGuard register_child(const platform::Child& child);
  AbortHandleGuard(AbortHandleGuard&& o) noexcept
      : raw_(o.raw_), live_(std::exchange(o.live_, false)) {}
  AbortHandleGuard(const AbortHandleGuard&) = delete;
  AbortHandleGuard& operator=(const AbortHandleGuard&) = delete;
  ~AbortHandleGuard();

 private:
  explicit AbortHandleGuard(intptr_t raw) : raw_(raw) {}
  intptr_t raw_;
  bool live_ = true;
};

// Terminates every registered child (exit code 1), then sets the abort event.
void abort_child_processes();

// True once abort_child_processes has run; never waits.
bool is_aborted();

// Sleeps `d`, or less when abort_child_processes runs first (or ran
// before); false then.
bool sleep_unless_aborted(std::chrono::milliseconds d);

// How many entries the list holds for `child` (for tests).
size_t registered_count(const platform::Child& child);

// Waits for `child` at most `dur` (whole milliseconds; 2^32 ms or more means
// no limit) and returns its exit status. When the limit passes or the abort
// event is set first, the child is killed and the wait fails with "Command
// timed out after {} milliseconds" or "Command aborted (shutting down)".
std::optional<platform::ExitStatus> wait_timeout_interruptible(platform::Child& child,
                                                               std::chrono::nanoseconds dur);

// The millisecond limit the wait uses for `dur`.
uint32_t limit_millis(std::chrono::nanoseconds dur);

}  // namespace zundar::wait_timeout_interruptible
