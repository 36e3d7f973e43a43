#include "util/wait_timeout_interruptible.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "platform/abort.hpp"
#include "util/log.hpp"

namespace zundar::wait_timeout_interruptible {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<intptr_t> handles;  // borrowed: the Child objects own them
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

AbortHandleGuard AbortHandleGuard::register_child(const platform::Child& child) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.handles.push_back(child.raw_handle());
  // abort_child_processes sets the event while it holds this lock, so a
  // child registered after its terminate loop sees the event here.
  if (platform::abort_event_is_set()) platform::terminate_raw(child.raw_handle());
  return AbortHandleGuard(child.raw_handle());
}

AbortHandleGuard::~AbortHandleGuard() {
  if (!live_) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::erase(r.handles, raw_);
}

void abort_child_processes() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (intptr_t h : r.handles) {
    platform::terminate_raw(h);  // a child that already ended: ignored
  }
  // Set before the lock is released: see register_child.
  platform::set_abort_event();
}

bool is_aborted() { return platform::abort_event_is_set(); }

bool sleep_unless_aborted(std::chrono::milliseconds d) { return !platform::wait_abort_event(d); }

size_t registered_count(const platform::Child& child) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return static_cast<size_t>(std::count(r.handles.begin(), r.handles.end(), child.raw_handle()));
}

uint32_t limit_millis(std::chrono::nanoseconds dur) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dur).count();
  if (ms < 0) return 0;
  return ms >= static_cast<long long>(platform::kWaitForever) ? platform::kWaitForever
                                                              : static_cast<uint32_t>(ms);
}

std::optional<platform::ExitStatus> wait_timeout_interruptible(platform::Child& child,
                                                               std::chrono::nanoseconds dur) {
  const uint32_t ms = limit_millis(dur);
  switch (platform::wait_child_or_abort(child, ms)) {
    case platform::WaitOutcome::ChildExited:
      return child.try_wait();
    case platform::WaitOutcome::Aborted:
      log::debug(kTarget, "About to kill child because of server shutdown");
      child.kill();
      throw Error("Command aborted (shutting down)");
    case platform::WaitOutcome::TimedOut:
      log::debug(kTarget, "About to kill child because of timeout");
      child.kill();
      throw Error(fmt::format("Command timed out after {} milliseconds", ms));
    case platform::WaitOutcome::Failed:
      break;
  }
  // Callers rely on a failed wait never leaving the child running.
  try {
    child.kill();
  } catch (const Error&) {
  }
  throw Error("WaitForMultipleObjects returned error");
}

}  // namespace zundar::wait_timeout_interruptible
