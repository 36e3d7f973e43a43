/*
 * Limits connection warnings using a count and the time of the last one written; counting starts
 * only after a first warning, so `written_` is set whenever `count_` is above zero.
 */
#include "plugin/prometheus/failure_log.hpp"

#include "plugin/prometheus/metrics.hpp"
#include "util/log.hpp"

namespace zundar::plugin::prometheus {

void FailureLog::failed(std::string_view reason, TimePoint now) {
  if (!written_ || (count_ == 0 && now - *written_ >= interval_)) {
    log::warn(kPrometheusTarget, "tcp_handler: could not handle connection: {}", reason);
    written_ = now;
    return;
  }
  // With a 10 s interval, failures at 0, 3 and 12 s give one immediate warning, then a summary of
  // 2 at 12 s.
  ++count_;
  last_.assign(reason);
  flush(now);
}

void FailureLog::flush(TimePoint now) {
  // Testing the count first keeps an empty `written_` from being dereferenced.
  if (count_ > 0 && now - *written_ >= interval_) summary(now);
}

void FailureLog::finish(TimePoint now) {
  if (count_ > 0) summary(now);
}

std::optional<FailureLog::TimePoint> FailureLog::due() const {
  if (count_ == 0) return std::nullopt;
  return *written_ + interval_;
}

void FailureLog::summary(TimePoint now) {
  const auto secs = std::chrono::duration<double>(now - *written_).count();
  log::warn(kPrometheusTarget,
            "tcp_handler: could not handle {} more {} in the last {:.0f} s, the last: {}", count_,
            count_ == 1 ? "connection" : "connections", secs, last_);
  // Restarts the interval, so a failure soon after a summary is counted.
  written_ = now;
  count_ = 0;
  last_.clear();
}

}  // namespace zundar::plugin::prometheus
