// Durations from configured second counts. The configuration accepts any
// unsigned 64-bit number of seconds, far more than a clock's nanosecond count
// can hold: converting such a value must saturate, not wrap into the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace zundar {

// The longest wait any timer takes: about 100 years. Added to the current
// time of any clock it stays far inside the clock's range (the threading
// library converts deadlines between clocks, so the maximum time point itself
// is no safe stand-in for "never").
inline constexpr std::chrono::seconds kLongestWait{100LL * 365 * 24 * 3600};

// `s` seconds, at most kLongestWait.
constexpr std::chrono::seconds saturating_seconds(uint64_t s) {
  return s >= static_cast<uint64_t>(kLongestWait.count())
             ? kLongestWait
             : std::chrono::seconds(static_cast<int64_t>(s));
}

// `from` plus `d`, the addition stopping at kLongestWait after `from`.
template <class Clock, class Dur, class Rep, class Period>
std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> from,
                                                   std::chrono::duration<Rep, Period> d) {
  // Compared in whole seconds: converting `d` to a finer unit is what
  // overflows.
  if (std::chrono::duration_cast<std::chrono::seconds>(d) >= kLongestWait)
    return from + kLongestWait;
  return from + std::chrono::ceil<Dur>(d);
}

}  // namespace zundar
