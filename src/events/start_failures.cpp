/*
 * Turns the outcomes of start attempts into log lines, with since_ doubling as the mark of an open
 * series: failed() sets it, started() clears it.
 */
#include "events/start_failures.hpp"

#include "events/event_source.hpp"
#include "util/log.hpp"

namespace zundar::events {

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void StartFailures::failed(const Error& e, TimePoint now) {
  ++count_;
  if (!since_) {
    since_ = written_ = now;
    log::warn(kEventsTarget,
              "events2_loop: the event tool cannot be started, no events are read until it "
              "can (trying again every 2 s): {}",
              e.joined());
    return;
  }
  // Counted from the latest warning: at the default minute and a failure every 2 s, those at 2 to
  // 58 s only raise the count, and the one at 60 s is logged with 31 failed starts.
  if (now - written_ < interval_) return;
  written_ = now;
  log::warn(kEventsTarget,
            "events2_loop: the event tool still cannot be started: {} failed starts in {:.0f} s, "
            "the last: {}",
            count_, seconds(now - *since_), e.joined());
}

void StartFailures::started(TimePoint now) {
  if (!since_) return;
  log::info(kEventsTarget,
            "events2_loop: the event tool started again after {} failed {} in {:.0f} s", count_,
            count_ == 1 ? "start" : "starts", seconds(now - *since_));
  since_.reset();
  count_ = 0;
}

}  // namespace zundar::events
