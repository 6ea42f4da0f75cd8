#include "instant.h"

#include <ctime>
#include <limits>

namespace {

__extension__ typedef __int128 Wide;

Duration saturate(Wide v) {
  constexpr Duration lo = std::numeric_limits<Duration>::min();
  constexpr Duration hi = std::numeric_limits<Duration>::max();
  if (v > hi) return hi;
  if (v < lo) return lo;
  return static_cast<Duration>(v);
}

Wide wallNanos(const Instant& i) {
  return static_cast<Wide>(i.wallSeconds) * nanosPerSecond + i.wallNanos;
}

std::int64_t readClock(clockid_t clock, std::int32_t* nanos) {
  timespec ts{};
  clock_gettime(clock, &ts);
  *nanos = static_cast<std::int32_t>(ts.tv_nsec);
  return ts.tv_sec;
}

std::int64_t monotonicReading() {
  std::int32_t nanos = 0;
  std::int64_t seconds = readClock(CLOCK_MONOTONIC, &nanos);
  return seconds * nanosPerSecond + nanos;
}

}  // namespace

Duration difference(const Instant& a, const Instant& b) {
  if (a.hasMonotonic && b.hasMonotonic)
    return saturate(static_cast<Wide>(a.monotonicNanos) - b.monotonicNanos);
  return saturate(wallNanos(a) - wallNanos(b));
}

Instant addDuration(const Instant& i, Duration d) {
  Instant r = i;
  Wide wall = wallNanos(i) + d;
  // Wall seconds stay far inside int64 for any Duration, so floor division
  // is all that is needed.
  Wide seconds = wall / nanosPerSecond;
  Wide nanos = wall % nanosPerSecond;
  if (nanos < 0) {
    nanos += nanosPerSecond;
    seconds -= 1;
  }
  r.wallSeconds = static_cast<std::int64_t>(seconds);
  r.wallNanos = static_cast<std::int32_t>(nanos);
  if (i.hasMonotonic)
    r.monotonicNanos = saturate(static_cast<Wide>(i.monotonicNanos) + d);
  return r;
}

Instant clockNow() {
  Instant i;
  i.wallSeconds = readClock(CLOCK_REALTIME, &i.wallNanos);
  i.hasMonotonic = true;
  i.monotonicNanos = monotonicReading();
  return i;
}

Instant localNow() {
  Instant i;
  i.wallSeconds = readClock(CLOCK_REALTIME, &i.wallNanos);
  time_t t = static_cast<time_t>(i.wallSeconds);
  tm local{};
  if (localtime_r(&t, &local) != nullptr)
    i.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return i;
}

Instant nowLike(const Instant& start) {
  Instant i;
  if (start.hasMonotonic) {
    i.hasMonotonic = true;
    i.monotonicNanos = monotonicReading();
  } else {
    i.wallSeconds = readClock(CLOCK_REALTIME, &i.wallNanos);
  }
  return i;
}

void sleepFor(Duration d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d / nanosPerSecond);
  ts.tv_nsec = static_cast<long>(d % nanosPerSecond);
  nanosleep(&ts, nullptr);
}
