#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "abort.hpp"

namespace zundar::platform {

namespace {

// An eventfd that becomes readable once and stays so: nobody ever reads it.
int abort_fd() {
  static const int fd = [] {
    int f = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (f < 0) {
      std::fputs("In theory, CreateEvent should always succeed\n", stderr);
      std::abort();
    }
    return f;
  }();
  return fd;
}

}  // namespace

void set_abort_event() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(abort_fd(), &one, sizeof one);
}

bool abort_event_is_set() {
  pollfd p{abort_fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool wait_abort_event(std::chrono::milliseconds d) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    // poll takes an int: long waits go in slices, counted by the time that
    // really passed so an interrupted poll does not restart its slice.
    const auto step = std::min<std::chrono::milliseconds>(
        std::max(d, std::chrono::milliseconds::zero()), std::chrono::milliseconds(1 << 30));
    const auto began = clock::now();
    pollfd p{abort_fd(), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(step.count()));
    if (r > 0 && (p.revents & POLLIN)) return true;
    if (r < 0 && errno != EINTR) std::this_thread::sleep_for(step);
    d -= std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began);
    if (d <= std::chrono::milliseconds::zero()) return false;
  }
}

WaitOutcome wait_child_or_abort(const Child& child, uint32_t ms) {
  using clock = std::chrono::steady_clock;
  const bool forever = ms == kWaitForever;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  pollfd p[2] = {{static_cast<int>(child.raw_handle()), POLLIN, 0}, {abort_fd(), POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      // poll takes an int: long limits are waited in slices.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    p[0].revents = p[1].revents = 0;
    int r = poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    if (p[0].revents & (POLLIN | POLLHUP)) return WaitOutcome::ChildExited;
    if (p[0].revents & (POLLERR | POLLNVAL)) return WaitOutcome::Failed;
    if (p[1].revents & POLLIN) return WaitOutcome::Aborted;
    if (r == 0 && !forever && clock::now() >= deadline) return WaitOutcome::TimedOut;
  }
}

}  // namespace zundar::platform
