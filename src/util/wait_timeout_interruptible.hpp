// The daemon's stop reaches every child some thread waits for: a process-wide
// abort event, set once at stop, and a list of registered children that the
// stop terminates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The limit of a tool the daemon asks something (`hostname`, `velkadm`):
// far more than any of them needs to answer, and what a hanging one costs.
inline constexpr std::chrono::milliseconds kToolLimit = std::chrono::seconds(60);

// A limit that is none: for a tool the operator waits for at a terminal,
// who can interrupt it.
inline constexpr std::chrono::milliseconds kNoLimit{0xFFFFFFFFu};

// How much of each output stream of a tool run is kept.
inline constexpr size_t kToolOutputKept = 1024 * 1024;

struct ToolRun {
  std::chrono::milliseconds limit = kToolLimit;
  // Asked while the tool runs (and before it starts): true ends the run as
  // the abort does. For a stop asked before the abort is set.
  std::function<bool()> interrupted;
};

// The way every short-lived child of the daemon is run: the tool leads a
// group of its own, its standard output and standard error are captured
// (each up to kToolOutputKept), and it is ended with its whole group by the
// abort (or `run.interrupted`) or when `run.limit` passes; reaping it ends
// whatever it left behind in its group. Its output is what the tool wrote
// until it ended (child_output::ChildOutput::after_exit): a process that
// left its group and holds the pipes neither holds the run nor adds to its
// output. Once aborted nothing starts. Fails
// with "Command aborted (shutting down)", or with "Command timed out after
// {} milliseconds" after a warning that names the command; a tool that
// could not start fails with the system's error.
platform::Output run_tool(platform::Command cmd, const ToolRun& run = {});

}  // namespace zundar::wait_timeout_interruptible
