// The warnings about connections the metrics endpoint could not serve. The
// endpoint listens on every interface by default, so one client that
// connects and resets in a loop must not fill the disk through the log: the
// first failure is written as it comes, later ones are counted and written
// as one summary per interval (the count and the last reason).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zundar::plugin::prometheus {

class FailureLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit FailureLog(std::chrono::milliseconds interval) : interval_(interval) {}

  // A connection failed at `now`: written at once when nothing is counted
  // and no warning was written within the interval before; else counted,
  // and the summary written if its interval is over.
  void failed(std::string_view reason, TimePoint now);
  // Writes the summary of what was counted once the interval is over.
  void flush(TimePoint now);
  // Writes the summary of what was counted, whether or not the interval is
  // over (the endpoint stops).
  void finish(TimePoint now);
  // When `flush` has something to write, if it has.
  std::optional<TimePoint> due() const;

 private:
  void summary(TimePoint now);

  std::chrono::milliseconds interval_;
  // When the latest warning was written; none yet when empty.
  std::optional<TimePoint> written_;
  size_t count_ = 0;
  std::string last_;
};

}  // namespace zundar::plugin::prometheus
