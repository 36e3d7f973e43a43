#include "util/wait_timeout_interruptible.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "platform/abort.hpp"
#include "util/child_output.hpp"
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

namespace {

// How often a run with its own `interrupted` asks it.
constexpr uint32_t kProbeMillis = 50;

std::string shown_command(const platform::Command& cmd) {
  std::string shown = cmd.program;
  for (const auto& a : cmd.args) shown += " " + a;
  return shown;
}

}  // namespace

platform::Output run_tool(platform::Command cmd, const ToolRun& run) {
  const auto interrupted = [&] { return is_aborted() || (run.interrupted && run.interrupted()); };
  if (interrupted()) throw Error("Command aborted (shutting down)");
  cmd.std_out = platform::Stdio::Pipe;
  cmd.std_err = platform::Stdio::Pipe;
  cmd.own_group = true;
  platform::Child child = platform::Child::spawn(cmd);
  // Should no reader start, the child is ended with its group on the way
  // out (own_group).
  child_output::ChildOutput output(child, kToolOutputKept, kToolOutputKept);

  const uint32_t ms = limit_millis(run.limit);
  const bool forever = ms == platform::kWaitForever;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  enum { Exited, Aborted, TimedOut, Failed } end = Failed;
  for (;;) {
    uint32_t slice = ms;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      slice = static_cast<uint32_t>(std::max<long long>(left.count(), 0));
    }
    if (run.interrupted) slice = std::min(slice, kProbeMillis);
    const auto outcome = platform::wait_child_or_abort(child, slice);
    if (outcome == platform::WaitOutcome::ChildExited) {
      end = Exited;
      break;
    }
    if (outcome == platform::WaitOutcome::Failed) break;
    if (outcome == platform::WaitOutcome::Aborted || interrupted()) {
      end = Aborted;
      break;
    }
    if (!forever && clock::now() >= deadline) {
      end = TimedOut;
      break;
    }
  }
  if (end != Exited) {
    if (end == Aborted) {
      log::debug(kTarget, "About to kill child because of server shutdown");
    } else {
      log::debug(kTarget, "About to kill child because of timeout");
    }
    try {
      child.kill();
    } catch (const Error&) {
    }
  }
  // The tool's output is what it wrote until it ended: taken before it is
  // reaped, which ends what it left in its group; what left the group may
  // hold the pipes on and write to them, and is neither waited for nor
  // heard.
  std::optional<child_output::Output> got;
  if (end == Exited) got = output.after_exit();
  platform::Output o;
  o.status = child.wait();
  switch (end) {
    case Exited:
      break;
    case Aborted:
      throw Error("Command aborted (shutting down)");
    case TimedOut:
      log::warn(kTarget, "'{}' did not end within {} ms and was ended with its group",
                shown_command(cmd), ms);
      throw Error(fmt::format("Command timed out after {} milliseconds", ms));
    case Failed:
      throw Error("WaitForMultipleObjects returned error");
  }
  o.out = std::move(got->out.text);
  o.out_dropped = got->out.dropped;
  o.err = std::move(got->err.text);
  o.err_dropped = got->err.dropped;
  return o;
}

}  // namespace zundar::wait_timeout_interruptible
