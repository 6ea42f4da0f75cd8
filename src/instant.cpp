#include "instant.h"

#include <ctime>
#include <limits>

namespace {

constexpr Duration maxDuration = std::numeric_limits<Duration>::max();
constexpr Duration minDuration = std::numeric_limits<Duration>::min();

// The monotonic clock of every display: unlike CLOCK_MONOTONIC it goes on
// counting while the machine is suspended, and like it never jumps when the
// wall clock is set.
constexpr clockid_t monotonicClock = CLOCK_BOOTTIME;

// (aSeconds, aNanos) - (bSeconds, bNanos) in nanoseconds, saturating.
Duration readingDifference(std::int64_t aSeconds, std::int32_t aNanos, std::int64_t bSeconds,
                           std::int32_t bNanos) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(aSeconds, bSeconds, &seconds))
    return aSeconds < bSeconds ? minDuration : maxDuration;
  std::int64_t nanos = std::int64_t{aNanos} - bNanos;  // within ±1e9
  // Give both parts one sign, so that the product overflows exactly when
  // the sum would.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= nanosPerSecond;
  } else if (seconds > 0 && nanos < 0) {
    seconds -= 1;
    nanos += nanosPerSecond;
  }
  Duration whole = 0;
  Duration sum = 0;
  if (__builtin_mul_overflow(seconds, nanosPerSecond, &whole) ||
      __builtin_add_overflow(whole, nanos, &sum))
    return seconds < 0 ? minDuration : maxDuration;
  return sum;
}

// Moves (*seconds, *nanos) by d, keeping the nanoseconds in [0, 1e9). Any
// clock reading plus any Duration stays far inside int64 seconds.
void addToReading(std::int64_t* seconds, std::int32_t* nanos, Duration d) {
  std::int64_t s = *seconds + d / nanosPerSecond;
  std::int64_t n = *nanos + d % nanosPerSecond;  // within (-1e9, 2e9)
  if (n < 0) {
    n += nanosPerSecond;
    s -= 1;
  } else if (n >= nanosPerSecond) {
    n -= nanosPerSecond;
    s += 1;
  }
  *seconds = s;
  *nanos = static_cast<std::int32_t>(n);
}

std::int64_t readClock(clockid_t clock, std::int32_t* nanos) {
  timespec ts{};
  clock_gettime(clock, &ts);
  *nanos = static_cast<std::int32_t>(ts.tv_nsec);
  return ts.tv_sec;
}

}  // namespace

Duration difference(const Instant& a, const Instant& b) {
  if (a.hasMonotonic && b.hasMonotonic)
    return readingDifference(a.monotonicSeconds, a.monotonicNanos, b.monotonicSeconds,
                             b.monotonicNanos);
  return readingDifference(a.wallSeconds, a.wallNanos, b.wallSeconds, b.wallNanos);
}

Instant addDuration(const Instant& i, Duration d) {
  Instant r = i;
  addToReading(&r.wallSeconds, &r.wallNanos, d);
  if (i.hasMonotonic) addToReading(&r.monotonicSeconds, &r.monotonicNanos, d);
  return r;
}

Instant wallAndMonotonicNow() {
  Instant i;
  i.wallSeconds = readClock(CLOCK_REALTIME, &i.wallNanos);
  i.hasMonotonic = true;
  i.monotonicSeconds = readClock(monotonicClock, &i.monotonicNanos);
  return i;
}

Instant localWallNow() {
  Instant i;
  i.wallSeconds = readClock(CLOCK_REALTIME, &i.wallNanos);
  time_t t = static_cast<time_t>(i.wallSeconds);
  tm local{};
  if (localtime_r(&t, &local) != nullptr)
    i.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return i;
}

Instant nowOnClockOf(const Instant& start) {
  Instant i;
  if (start.hasMonotonic) {
    i.hasMonotonic = true;
    i.monotonicSeconds = readClock(monotonicClock, &i.monotonicNanos);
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
