#include "display/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

std::string frameText(Duration d) {
  char buf[frameCapacity];
  return std::string(buf, formatFrame(d, buf));
}

constexpr Duration ms = nanosPerMilli;
constexpr Duration sec = nanosPerSecond;
constexpr Duration day = 86'400 * sec;

struct FrameCase {
  const char* what;
  Duration d;
  const char* text;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }

const FrameCase frameCases[] = {
    {"zero", 0, "\r00d 00h 00m 00s 000ms"},
    {"1 h 2 min 3.456 s", 3600 * sec + 2 * 60 * sec + 3456 * ms, "\r00d 01h 02m 03s 456ms"},
    {"sub-millisecond truncated", 999'999, "\r00d 00h 00m 00s 000ms"},
    {"minus 5.3 s", -5300 * ms, "\r00d 00h 00m -5s -300ms"},
    {"minus 7 ms", -7 * ms, "\r00d 00h 00m 00s -07ms"},
    {"minus 1 day 1 h", -day - 3600 * sec, "\r-1d -1h 00m 00s 000ms"},
    {"100 days", 100 * day, "\r100d 00h 00m 00s 000ms"},
    {"1234 days 23:59:59.999", 1234 * day + 86'399'999 * ms, "\r1234d 23h 59m 59s 999ms"},
    {"largest", std::numeric_limits<Duration>::max(), "\r106751d 23h 47m 16s 854ms"},
    {"smallest", std::numeric_limits<Duration>::min(), "\r-106751d -23h -47m -16s -854ms"},
};

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, FormatsLikePrintf) { EXPECT_EQ(frameText(GetParam().d), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, FrameTest, testing::ValuesIn(frameCases));

TEST(FrameFieldsTest, TruncateTowardZero) {
  FrameFields f = frameFields(-(90 * 60 * sec + 1500 * ms));
  EXPECT_EQ(f.days, 0);
  EXPECT_EQ(f.hours, -1);
  EXPECT_EQ(f.minutes, -30);
  EXPECT_EQ(f.seconds, -1);
  EXPECT_EQ(f.millis, -500);
}

}  // namespace
