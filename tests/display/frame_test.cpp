/*
 * Checks how a duration becomes the text of one display frame and how that text is fitted to a
 * line. formatFrame writes a carriage return and the fields into a caller's buffer and returns the
 * length. fitFrame then edits such text in place, going by a FrameLine whose count of shown
 * columns it brings up to date for the next frame. The split into fields is also checked by
 * itself.
 */
#include "display/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace {

std::string frameText(Duration d) {
  char buf[frameCapacity];
  // The arguments are evaluated before the string is built, so buf is filled by the time it is
  // read; the returned length bounds the copy.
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

// Each field carries its own sign, and the minus takes up one place of the zero padding: -7 ms
// gives -07ms, and -5 s gives -5s.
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

// A frame fitted to the line it is drawn on: unchanged off a terminal; on
// one, cut by whole fields to the width and followed by blanks over what the
// frame before left.
TEST(FitFrameTest, FitsTheTerminalLine) {
  // Blanks run to the last frame's length but not past the width: 11 columns shown after 15, at
  // width 14, get three. After a resize they run to the full width, so 21 columns at width 24 also
  // get three.
  struct Case {
    const char* what;
    FrameLine line;
    Duration d;
    std::string text;   // what is written
    std::size_t shown;  // what the line shows afterwards
  } cases[] = {
      {"not a terminal, after a longer frame",
       {false, 0, 40, false},
       5 * sec,
       "\r00d 00h 00m 05s 000ms",
       0},
      {"as long as the last", {true, 80, 21, false}, 5 * sec, "\r00d 00h 00m 05s 000ms", 21},
      {"shorter than the last", {true, 80, 22, false}, 5 * sec, "\r00d 00h 00m 05s 000ms ", 21},
      {"width unknown", {true, 0, 23, false}, 5 * sec, "\r00d 00h 00m 05s 000ms  ", 21},
      {"milliseconds cut", {true, 15, 0, false}, 5 * sec, "\r00d 00h 00m 05s", 15},
      {"seconds cut too", {true, 14, 15, false}, 5 * sec, "\r00d 00h 00m   ", 11},
      {"negative fields", {true, 20, 0, false}, -5 * sec, "\r00d 00h 00m -5s", 15},
      {"no field fits", {true, 2, 3, false}, 5 * sec, "\r  ", 0},
      {"after a resize", {true, 24, 15, true}, 5 * sec, "\r00d 00h 00m 05s 000ms   ", 21},
      {"after a narrowing", {true, 15, 21, true}, 5 * sec, "\r00d 00h 00m 05s", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because fitFrame changes the line and the checks below still need the state before
    // it.
    FrameLine line = c.line;
    char frame[frameCapacity];
    char text[fittedCapacity];
    std::size_t n = formatFrame(c.d, frame);
    // The padded text can be longer than the frame, hence the second, larger buffer.
    std::copy(frame, frame + n, text);
    n = fitFrame(text, n, line);
    EXPECT_EQ(std::string(text, n), c.text);
    EXPECT_EQ(line.shown, c.line.terminal ? c.shown : c.line.shown);
    EXPECT_FALSE(line.resized);
  }
}

// 1 h 30 min 1.5 s below zero gives -1, -30, -1 and -500; rounding down would make the hours -2.
TEST(FrameFieldsTest, TruncateTowardZero) {
  FrameFields f = frameFields(-(90 * 60 * sec + 1500 * ms));
  EXPECT_EQ(f.days, 0);
  EXPECT_EQ(f.hours, -1);
  EXPECT_EQ(f.minutes, -30);
  EXPECT_EQ(f.seconds, -1);
  EXPECT_EQ(f.millis, -500);
}

}  // namespace
