// Time as the promoter sees it. Every timing rule of the promoter goes
// through a `Clock`, so tests hand in one whose time moves only when the
// promoter sleeps or waits.
#pragma once

#include <chrono>
#include <optional>

#include "plugin/plugin.hpp"
#include "util/channel.hpp"

namespace zundar::plugin::promoter {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic instant.
  virtual Instant now() = 0;
  // Sleeps `d` unless the daemon stops first; false when its stop came
  // before the time had passed (or before the sleep began).
  virtual bool sleep_for(Millis d) = 0;
  // Waits for the next update of `rx` until `deadline`; a deadline that is
  // not in the future only looks whether one is waiting.
  virtual RecvStatus recv_until(Receiver<SharedUpdate>& rx, Instant deadline,
                                std::optional<SharedUpdate>& out) = 0;
};

// The machine's monotonic clock and real sleeps, which the daemon's abort
// event ends.
class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Millis d) override;
  RecvStatus recv_until(Receiver<SharedUpdate>& rx, Instant deadline,
                        std::optional<SharedUpdate>& out) override {
    return rx.recv_until(deadline, out);
  }
};

// A periodic tick source that holds at most one pending tick: the first tick
// is due one period after the ticker is made, every later one a period after
// the previous tick was taken. Ticks missed while the thread was busy thus
// never pile up.
class Ticker {
 public:
  Ticker(Instant made, Millis period) : period_(period), due_(made + period) {}
  Instant due() const { return due_; }
  bool ready(Instant now) const { return now >= due_; }
  void take(Instant now) { due_ = now + period_; }

 private:
  Millis period_;
  Instant due_;
};

}  // namespace zundar::plugin::promoter
