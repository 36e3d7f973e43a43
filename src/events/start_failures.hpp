// The log of an event tool that cannot be started. The reader tries it
// again every 2 seconds for as long as the daemon runs; without a word at
// warn level a node without its tool would look healthy while it sees no
// event and fails nothing over. So the first failed start of a series is
// written with its cause, then one line per interval while the starts keep
// failing (with their count), and one at info once the tool starts again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/error.hpp"

namespace zundar::events {

class StartFailures {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit StartFailures(std::chrono::seconds interval = std::chrono::minutes(1))
      : interval_(interval) {}

  // A start failed at `now` with `e`.
  void failed(const Error& e, TimePoint now);
  // The tool started at `now`: ends a series of failures.
  void started(TimePoint now);

 private:
  std::chrono::seconds interval_;
  // The first failure of the current series; none while the tool starts.
  std::optional<TimePoint> since_;
  // When the latest warning of the series was written.
  TimePoint written_{};
  // The failed starts of the series.
  size_t count_ = 0;
};

}  // namespace zundar::events
