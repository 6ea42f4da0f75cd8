/*
 * Checks the conversion between instants and timestamp text in both directions. One table drives a
 * round trip: each instant is written, compared with its expected text, read back and written
 * again. A second table feeds text straight to the parser, mostly to see it refused. Wall seconds
 * count from 1970 in UTC whatever the offset, which changes only how the fields are shown.
 */
#include "store/timestamp.h"

#include <gtest/gtest.h>

#include "instant_at.h"

using namespace store;

namespace {

// 2024-09-27T15:22:11Z
constexpr std::int64_t sep27 = 1'727'450'531;

struct FormatCase {
  const char* what;
  Instant instant;
  const char* text;
};

// GoogleTest finds this overload by argument type and prints a case by its label; without it a
// failure would dump the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

// In the XYZ row the instant is 15:22:11 less 8:27:48, or 06:54:23 UTC. Adding the written +05:30
// gives 12:24:23; adding the full 5:30:45 would give 12:25:08, and the text would then name an
// instant 45 seconds off.
const FormatCase formatCases[] = {
    {"two hours east, fraction", instantAt(sep27, 123'400'000, 7200),
     "2024-09-27T17:22:11.1234+02:00"},
    {"UTC, whole second", instantAt(sep27, 0, 0), "2024-09-27T15:22:11Z"},
    {"zero instant", zeroInstant(), "0001-01-01T00:00:00Z"},
    {"negative offset crosses the date", instantAt(sep27 - 15 * 3600, 0, -5 * 3600),
     "2024-09-26T19:22:11-05:00"},
    {"half-hour offset", instantAt(sep27, 0, 5 * 3600 + 1800), "2024-09-27T20:52:11+05:30"},
    // The written offset drops its seconds, and the fields are shown in the
    // offset so truncated, so that the text denotes the same instant.
    {"offset seconds are truncated", instantAt(sep27, 0, 3600 + 59), "2024-09-27T16:22:11+01:00"},
    {"offset with seconds, TZ=XYZ-5:30:45",
     instantAt(sep27 - 8 * 3600 - 27 * 60 - 48, 450'000'000, 5 * 3600 + 30 * 60 + 45),
     "2024-09-27T12:24:23.45+05:30"},
    {"offset seconds west", instantAt(sep27, 0, -(3 * 3600 + 25)), "2024-09-27T12:22:11-03:00"},
    {"under a minute west is +00:00", instantAt(sep27, 0, -30), "2024-09-27T15:22:11+00:00"},
    {"nine fraction digits", instantAt(sep27, 123'456'789, 0), "2024-09-27T15:22:11.123456789Z"},
    {"trailing zeros dropped", instantAt(sep27, 100'000'000, 0), "2024-09-27T15:22:11.1Z"},
    {"one nanosecond", instantAt(sep27, 1, 0), "2024-09-27T15:22:11.000000001Z"},
    {"leap day", instantAt(951'782'400, 0, 0), "2000-02-29T00:00:00Z"},
    {"year 0", instantAt(-62'167'219'200, 0, 0), "0000-01-01T00:00:00Z"},
    {"last second of 9999", instantAt(253'402'300'799, 0, 0), "9999-12-31T23:59:59Z"},
    {"before 1970 with fraction", instantAt(-1, 500'000'000, 0), "1969-12-31T23:59:59.5Z"},
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesAndReadsBack) {
  const FormatCase& c = GetParam();
  SCOPED_TRACE(c.what);
  std::string out;
  EXPECT_TRUE(appendTimestamp(out, c.instant).ok());
  EXPECT_EQ(out, c.text);

  // Every instant reads back as itself, in the offset as written.
  Result<Instant> back = parseTimestamp(out);
  // Stops the case here on a parse error, since the checks below read the value.
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(back.value.wallSeconds, c.instant.wallSeconds);
  EXPECT_EQ(back.value.wallNanos, c.instant.wallNanos);
  // Integer division rounds toward zero, so an offset of -10825 reads back as -10800 and one of
  // -30 as 0.
  EXPECT_EQ(back.value.offsetSeconds, c.instant.offsetSeconds / 60 * 60);
  // Written again, it is the same text, except that an offset of under a
  // minute, written +00:00, reads back as zero and is then written Z.
  std::string again;
  EXPECT_TRUE(appendTimestamp(again, back.value).ok());
  if (back.value.offsetSeconds != 0 || c.instant.offsetSeconds == 0) {
    EXPECT_EQ(again, out);
  }
}

// The prefix makes this suite Cases/FormatTest, so it does not clash with the plain FormatTest
// suite of the TEST below.
INSTANTIATE_TEST_SUITE_P(Cases, FormatTest, testing::ValuesIn(formatCases));

TEST(FormatTest, RefusesWhatCannotBeWritten) {
  std::string out;
  // One second past the last row of the table above that can be written; the next line is one
  // second before year 0.
  EXPECT_FALSE(appendTimestamp(out, instantAt(253'402'300'800, 0, 0)).ok());  // 10000
  EXPECT_FALSE(appendTimestamp(out, instantAt(-62'167'219'201, 0, 0)).ok());  // year -1
  EXPECT_FALSE(appendTimestamp(out, instantAt(sep27, 0, 24 * 3600)).ok());
  EXPECT_FALSE(appendTimestamp(out, instantAt(sep27, 0, -24 * 3600)).ok());
  // A refused instant must leave the output as it was, with no partial text appended.
  EXPECT_EQ(out, "");
}

// The three numbers are compared only when ok is true, so refused rows leave them at zero.
struct ParseCase {
  const char* text;
  std::int64_t seconds;  // when ok
  std::int32_t nanos;
  std::int32_t offset;
  bool ok;
};

// PrintToString puts the text in quotes, so the empty case is visible in a failure.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

// Fraction digits past the ninth are dropped, not rounded. An offset is subtracted from the
// written time to get the instant: 15:22:11+23:59 lies 86,340 seconds before sep27. Hours stop at
// 23 in both time and offset, and the day is checked against its month and year, so February 29
// fails in 2023.
const ParseCase parseCases[] = {
    {"2024-09-27T17:22:11.100+02:00", sep27, 100'000'000, 7200, true},
    {"2024-09-27T15:22:11.1234567891234Z", sep27, 123'456'789, 0, true},
    {"2024-09-27T15:22:11-00:00", sep27, 0, 0, true},
    {"2024-09-27T15:22:11+23:59", sep27 - 23 * 3600 - 59 * 60, 0, 86'340, true},
    {"2024-09-27T15:22:11+24:00", 0, 0, 0, false},
    {"2024-09-27T15:22:11+02:60", 0, 0, 0, false},
    {"2024-09-27T15:22:11", 0, 0, 0, false},
    {"2024-09-27T15:22:11.Z", 0, 0, 0, false},
    {"2024-09-27 15:22:11Z", 0, 0, 0, false},
    {"2024-13-01T00:00:00Z", 0, 0, 0, false},
    {"2023-02-29T00:00:00Z", 0, 0, 0, false},
    {"2024-09-31T00:00:00Z", 0, 0, 0, false},
    {"2024-09-27T24:00:00Z", 0, 0, 0, false},
    {"2024-09-27T15:60:00Z", 0, 0, 0, false},
    {"2024-09-27T15:22:60Z", 0, 0, 0, false},
    {"2024-09-27T15:22:11Zjunk", 0, 0, 0, false},
    {"2024-09-27T15:22:11+0200", 0, 0, 0, false},
    {"+2024-09-27T15:22:11Z", 0, 0, 0, false},
    {"", 0, 0, 0, false},
    {"2024", 0, 0, 0, false},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  Result<Instant> parsed = parseTimestamp(c.text);
  EXPECT_EQ(parsed.error.empty(), c.ok) << c.text << ": " << parsed.error;
  if (c.ok) {
    EXPECT_EQ(parsed.value.wallSeconds, c.seconds);
    EXPECT_EQ(parsed.value.wallNanos, c.nanos);
    EXPECT_EQ(parsed.value.offsetSeconds, c.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(parseCases));

}  // namespace
