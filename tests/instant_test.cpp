#include "instant.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr Duration maxDuration = std::numeric_limits<Duration>::max();
constexpr Duration minDuration = std::numeric_limits<Duration>::min();

Instant wall(std::int64_t seconds, std::int32_t nanos = 0) {
  Instant i;
  i.wallSeconds = seconds;
  i.wallNanos = nanos;
  return i;
}

Instant withMonotonic(Instant i, std::int64_t mono) {
  i.hasMonotonic = true;
  i.monotonicNanos = mono;
  return i;
}

struct DifferenceCase {
  const char* what;
  Instant a, b;
  Duration expected;
};

// Year 1 and year 9999 are further apart than a Duration reaches.
const std::int64_t yearOne = -62'135'596'800;
const std::int64_t year9999 = 253'402'300'799;

const DifferenceCase differenceCases[] = {
    {"wall, with nanoseconds borrowed", wall(10, 100), wall(8, 200),
     2 * nanosPerSecond - 100},
    {"wall, negative", wall(8), wall(10, 5), -2 * nanosPerSecond - 5},
    {"saturates at the top", wall(year9999), wall(yearOne), maxDuration},
    {"saturates at the bottom", wall(yearOne), wall(year9999), minDuration},
    {"both monotonic: the wall clock is ignored",
     withMonotonic(wall(1000), 700), withMonotonic(wall(0), 200), 500},
    {"only one monotonic: the wall clock counts", withMonotonic(wall(3), 0),
     wall(1), 2 * nanosPerSecond},
    {"monotonic saturates", withMonotonic(wall(0), maxDuration),
     withMonotonic(wall(0), -10), maxDuration},
};

class DifferenceTest : public testing::TestWithParam<DifferenceCase> {};

TEST_P(DifferenceTest, Computes) {
  const DifferenceCase& c = GetParam();
  EXPECT_EQ(difference(c.a, c.b), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DifferenceTest,
                         testing::ValuesIn(differenceCases));

TEST(AddDurationTest, MovesBothReadingsAndSaturatesMonotonic) {
  Instant start = withMonotonic(wall(5, 900'000'000), 100);
  Instant later = addDuration(start, 1'200'000'000);
  EXPECT_EQ(later.wallSeconds, 7);
  EXPECT_EQ(later.wallNanos, 100'000'000);
  EXPECT_EQ(later.monotonicNanos, 1'200'000'100);

  Instant earlier = addDuration(start, -6 * nanosPerSecond);
  EXPECT_EQ(earlier.wallSeconds, -1);
  EXPECT_EQ(earlier.wallNanos, 900'000'000);

  EXPECT_EQ(addDuration(start, maxDuration).monotonicNanos, maxDuration);
  EXPECT_EQ(difference(addDuration(start, minDuration), start), minDuration);
}

TEST(NowLikeTest, ReadsTheClockTheDifferenceUses) {
  Instant mono = clockNow();
  Instant a = nowLike(mono);
  EXPECT_TRUE(a.hasMonotonic);
  EXPECT_GE(difference(a, mono), 0);

  Instant fromFile = wall(mono.wallSeconds, mono.wallNanos);
  Instant b = nowLike(fromFile);
  EXPECT_FALSE(b.hasMonotonic);
  EXPECT_GE(b.wallSeconds, fromFile.wallSeconds);
}

}  // namespace
