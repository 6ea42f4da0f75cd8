// Points in time and the signed nanosecond durations between them.
#pragma once

#include <cstdint>

// Signed count of nanoseconds, about 292 years either way.
using Duration = std::int64_t;

constexpr Duration nanosPerMilli = 1'000'000;
constexpr Duration nanosPerSecond = 1'000'000'000;

// A wall-clock reading with the UTC offset it is to be shown in and, when it
// was taken from this process's clock, a monotonic reading as well. Both
// readings are whole seconds and nanoseconds, so an instant a whole Duration
// away from now is still held exactly.
struct Instant {
  std::int64_t wallSeconds = 0;    // seconds since 1970-01-01T00:00:00Z
  std::int32_t wallNanos = 0;      // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC
  bool hasMonotonic = false;
  std::int64_t monotonicSeconds = 0;  // since boot, suspended time included
  std::int32_t monotonicNanos = 0;    // 0 to 999,999,999
};

// a - b, on the monotonic clock when both carry a reading of it, on the wall
// clock otherwise; saturates at the ends of the Duration range.
Duration difference(const Instant& a, const Instant& b);

// The instant d after i, exact for every d.
Instant addDuration(const Instant& i, Duration d);

// Now, with wall and monotonic readings, offset zero (no zone lookup).
Instant wallAndMonotonicNow();

// Now on the wall clock, in the local zone in force.
Instant localWallNow();

// Now, read from only the clock that difference(now, start) will use, so a
// drawing loop makes one clock read per pass.
Instant nowOnClockOf(const Instant& start);

// Sleeps for d; an interruption by a signal cuts it short.
void sleepFor(Duration d);
