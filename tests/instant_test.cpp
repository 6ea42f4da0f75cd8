/*
 * Checks the arithmetic on instants that carry a wall reading and sometimes a monotonic one. A
 * table of pairs drives difference through borrowing, saturation and the choice of clock. Further
 * tests move an instant with addDuration and feed the result back into difference, then check that
 * nowOnClockOf answers with the same kind of reading as the instant it is given.
 */
#include "instant.h"

#include <gtest/gtest.h>

#include <limits>

#include "instant_at.h"

namespace {

constexpr Duration maxDuration = std::numeric_limits<Duration>::max();
constexpr Duration minDuration = std::numeric_limits<Duration>::min();

// Leaves the wall reading as it was, so a case can set the two clocks at odds and show which one
// counted: walls 1000 s apart with monotonic readings 500 ns apart must give 500.
Instant withMonotonic(Instant i, std::int64_t seconds, std::int32_t nanos = 0) {
  i.hasMonotonic = true;
  i.monotonicSeconds = seconds;
  i.monotonicNanos = nanos;
  return i;
}

// Seconds and nanoseconds of the largest and smallest Duration.
constexpr std::int64_t maxSeconds = maxDuration / nanosPerSecond;
// The smallest Duration lies one nanosecond further from zero than the largest. A gap of
// maxSeconds and maxNanos + 1 therefore saturates going up, but is exactly minDuration going down.
constexpr std::int32_t maxNanos = maxDuration % nanosPerSecond;

struct DifferenceCase {
  const char* what;
  Instant a, b;
  Duration expected;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.what; }

// Year 1 and year 9999 are further apart than a Duration reaches.
const std::int64_t yearOne = -62'135'596'800;
const std::int64_t year9999 = 253'402'300'799;

const DifferenceCase differenceCases[] = {
    {"wall, with nanoseconds borrowed", instantAt(10, 100), instantAt(8, 200),
     2 * nanosPerSecond - 100},
    {"wall, negative", instantAt(8), instantAt(10, 5), -2 * nanosPerSecond - 5},
    {"saturates at the top", instantAt(year9999), instantAt(yearOne), maxDuration},
    {"saturates at the bottom", instantAt(yearOne), instantAt(year9999), minDuration},
    {"exactly the largest", instantAt(maxSeconds, maxNanos), instantAt(0), maxDuration},
    {"one past the largest", instantAt(maxSeconds, maxNanos + 1), instantAt(0), maxDuration},
    {"exactly the smallest", instantAt(0), instantAt(maxSeconds, maxNanos + 1), minDuration},
    {"one past the smallest", instantAt(-1), instantAt(maxSeconds, maxNanos + 1), minDuration},
    {"just inside the smallest", instantAt(-maxSeconds - 1, 1'000'000'000 - maxNanos), instantAt(0),
     minDuration + 1},
    {"both monotonic: the wall clock is ignored", withMonotonic(instantAt(1000), 0, 700),
     withMonotonic(instantAt(0), 0, 200), 500},
    {"only one monotonic: the wall clock counts", withMonotonic(instantAt(3), 0), instantAt(1),
     2 * nanosPerSecond},
    {"monotonic saturates", withMonotonic(instantAt(0), maxSeconds + 5),
     withMonotonic(instantAt(0), 0, 10), maxDuration},
    {"monotonic saturates below", withMonotonic(instantAt(0), -maxSeconds - 5),
     withMonotonic(instantAt(0), 0, 10), minDuration},
};

class DifferenceTest : public testing::TestWithParam<DifferenceCase> {};

TEST_P(DifferenceTest, Computes) {
  const DifferenceCase& c = GetParam();
  EXPECT_EQ(difference(c.a, c.b), c.expected) << c.what;
}

// With no name generator the tests are only numbered; PrintTo and the failure message supply the
// row's name.
INSTANTIATE_TEST_SUITE_P(Cases, DifferenceTest, testing::ValuesIn(differenceCases));

TEST(AddDurationTest, MovesBothReadings) {
  Instant start = withMonotonic(instantAt(5, 900'000'000), 100, 950'000'000);
  // Both nanosecond fields carry: 5.9 s + 1.2 s is 7.1 s, and 100.95 s + 1.2 s is 102.15 s.
  Instant later = addDuration(start, 1'200'000'000);
  EXPECT_EQ(later.wallSeconds, 7);
  EXPECT_EQ(later.wallNanos, 100'000'000);
  EXPECT_EQ(later.monotonicSeconds, 102);
  EXPECT_EQ(later.monotonicNanos, 150'000'000);

  // Nanoseconds stay non-negative below zero: 5.9 s - 6 s is -0.1 s, held as -1 s plus 900'000'000
  // ns.
  Instant earlier = addDuration(start, -6 * nanosPerSecond);
  EXPECT_EQ(earlier.wallSeconds, -1);
  EXPECT_EQ(earlier.wallNanos, 900'000'000);
  EXPECT_EQ(earlier.monotonicSeconds, 94);
  EXPECT_EQ(earlier.monotonicNanos, 950'000'000);
}

// A countdown's end is its start plus the duration, however long the clock
// has run: the time left is the duration less what has passed, with no
// reading saturating on the way.
TEST(AddDurationTest, EndOfTheLongestDurationsIsExact) {
  // Even at uptime 0 the start is 123'456'789 ns in, so adding maxDuration puts the end past what
  // one Duration can count from zero.
  for (std::int64_t uptime : {0LL, 600LL, 400LL * 86'400}) {
    Instant start = withMonotonic(instantAt(1'700'000'000), uptime, 123'456'789);
    for (Duration d : {maxDuration, minDuration, maxDuration - 1, minDuration + 1}) {
      Instant end = addDuration(start, d);
      EXPECT_EQ(difference(end, start), d) << uptime << " " << d;
      Instant tenSecondsOn = addDuration(start, 10 * nanosPerSecond);
      Duration left = difference(end, tenSecondsOn);
      // For the two negative durations, ten seconds more would fall below the range, so the time
      // left saturates at minDuration.
      EXPECT_EQ(left, d > 0 ? d - 10 * nanosPerSecond : minDuration) << uptime << " " << d;
    }
  }
}

TEST(NowLikeTest, ReadsTheClockTheDifferenceUses) {
  Instant mono = wallAndMonotonicNow();
  // Read after mono, so the difference cannot be negative.
  Instant a = nowOnClockOf(mono);
  EXPECT_TRUE(a.hasMonotonic);
  EXPECT_GE(difference(a, mono), 0);

  // The same moment without its monotonic reading, as if loaded from the data file; the answer
  // must then lack one too.
  Instant fromFile = instantAt(mono.wallSeconds, mono.wallNanos);
  Instant b = nowOnClockOf(fromFile);
  EXPECT_FALSE(b.hasMonotonic);
  EXPECT_GE(b.wallSeconds, fromFile.wallSeconds);
}

}  // namespace
