/*
 * Checks parseDuration against a table of texts, each with either the nanoseconds it stands for or
 * the exact error it must give. Small helpers build the three kinds of error text, so a row spells
 * out just the quoted parts. One parameterized test runs once for each row and compares the error
 * first, then the value where an error is not expected.
 */
#include "duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

constexpr Duration us = 1'000;
constexpr Duration ms = nanosPerMilli;
constexpr Duration sec = nanosPerSecond;
constexpr Duration minute = 60 * sec;
// 2'562'047 hours is the most whole hours a Duration holds: 9'223'369'200'000'000'000 ns, against
// a maximum of 9'223'372'036'854'775'807. One hour more would overflow in the table's own
// arithmetic.
constexpr Duration hour = 60 * minute;

struct DurationCase {
  std::string text;
  Duration value;     // when error is empty
  std::string error;  // the whole error text
};

// Found by GoogleTest through the type's namespace; it prints the text quoted and escaped, so that
// blanks and control bytes show in a failure.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

// The helpers take their arguments already quoted and escaped, as the message shows them, so the
// table tests the parser's quoting rather than repeating it.
std::string invalid(const std::string& quoted) { return "time: invalid duration " + quoted; }
std::string missingUnit(const std::string& quoted) {
  return "time: missing unit in duration " + quoted;
}
// The unit is what follows the number, blanks included: "5 s" has the unknown unit " s", and "5s "
// has "s ".
std::string unknownUnit(const std::string& unit, const std::string& quoted) {
  return "time: unknown unit " + unit + " in duration " + quoted;
}

// A leading minus applies to the sum of the terms, so -1m30s is -90 s. Fractions are cut to whole
// nanoseconds: 0.000000000123456789... h is 444.44 ns and gives 444. The negative side reaches one
// nanosecond further, so 2^63 ns is valid with a minus and an error without. Two terms of 2^63 ns
// add up to 2^64, which would wrap to 0 in 64 bits and pass for a valid total if the sum were not
// checked at each term.
const DurationCase durationCases[] = {
    // Every unit, both micro signs.
    {"7ns", 7, ""},
    {"7us", 7 * us, ""},
    {"7\u00b5s", 7 * us, ""},
    {"7\u03bcs", 7 * us, ""},
    {"7ms", 7 * ms, ""},
    {"7s", 7 * sec, ""},
    {"7m", 7 * minute, ""},
    {"7h", 7 * hour, ""},
    // Zero needs no unit, with or without a sign.
    {"0", 0, ""},
    {"+0", 0, ""},
    {"-0", 0, ""},
    {"0s", 0, ""},
    // Fractions.
    {"1.5h", 90 * minute, ""},
    {".5s", 500 * ms, ""},
    {"5.s", 5 * sec, ""},
    {"1.0000000001s", sec, ""},
    {"0.000000000123456789012345678901h", 444, ""},
    {"1.111111111111111111111111111111s", 1'111'111'111, ""},
    {".s", 0, invalid("\".s\"")},
    // Terms add, in any order, and may repeat.
    {"1h1h", 2 * hour, ""},
    {"30m1h", 90 * minute, ""},
    {"1h30m", 90 * minute, ""},
    {"-1m30s", -90 * sec, ""},
    {"+5s", 5 * sec, ""},
    // Missing and unknown units.
    {"5", 0, missingUnit("\"5\"")},
    {"1h30", 0, missingUnit("\"1h30\"")},
    {"5 s", 0, unknownUnit("\" s\"", "\"5 s\"")},
    {"1d", 0, unknownUnit("\"d\"", "\"1d\"")},
    {"1H", 0, unknownUnit("\"H\"", "\"1H\"")},
    {"3sec", 0, unknownUnit("\"sec\"", "\"3sec\"")},
    // Not a number at all.
    {"", 0, invalid("\"\"")},
    {"-", 0, invalid("\"-\"")},
    {"+", 0, invalid("\"+\"")},
    {"--5s", 0, invalid("\"--5s\"")},
    {"H", 0, invalid("\"H\"")},
    {"sec", 0, invalid("\"sec\"")},
    {"5s ", 0, unknownUnit("\"s \"", "\"5s \"")},
    // The limits, exactly.
    {"9223372036854775807ns", std::numeric_limits<Duration>::max(), ""},
    {"9223372036854775808ns", 0, invalid("\"9223372036854775808ns\"")},
    {"-9223372036854775808ns", std::numeric_limits<Duration>::min(), ""},
    {"-9223372036854775809ns", 0, invalid("\"-9223372036854775809ns\"")},
    {"2562047h", 2'562'047 * hour, ""},
    {"2562048h", 0, invalid("\"2562048h\"")},
    {"10000000h", 0, invalid("\"10000000h\"")},
    {"9223372036854775807ns1ns", 0, invalid("\"9223372036854775807ns1ns\"")},
    {"99999999999999999999ns", 0, invalid("\"99999999999999999999ns\"")},
    // Totals that reach 2^63 ns only by adding terms: valid with the minus
    // sign alone, and never by wrapping past 2^64.
    {"9223372036854775808ns9223372036854775808ns", 0,
     invalid("\"9223372036854775808ns9223372036854775808ns\"")},
    {"-9223372036854775808ns9223372036854775808ns5s", 0,
     invalid("\"-9223372036854775808ns9223372036854775808ns5s\"")},
    {"4611686018427387904ns4611686018427387904ns", 0,
     invalid("\"4611686018427387904ns4611686018427387904ns\"")},
    {"-4611686018427387904ns4611686018427387904ns", std::numeric_limits<Duration>::min(), ""},
    {"-4611686018427387904ns4611686018427387905ns", 0,
     invalid("\"-4611686018427387904ns4611686018427387905ns\"")},
    {"9223372036s854ms775807ns", std::numeric_limits<Duration>::max(), ""},
    {"9223372036s854ms775808ns", 0, invalid("\"9223372036s854ms775808ns\"")},
    {"-9223372036s854ms775808ns", std::numeric_limits<Duration>::min(), ""},
    {"-9223372036s854ms775809ns", 0, invalid("\"-9223372036s854ms775809ns\"")},
    {"-2562047h47m16.854775808s", std::numeric_limits<Duration>::min(), ""},
    {"2562047h47m16.854775808s", 0, invalid("\"2562047h47m16.854775808s\"")},
    // Quoting: non-ASCII bytes and control bytes, DEL included, as \x;
    // quote and backslash escaped.
    {"\u00e9", 0, invalid("\"\\xc3\\xa9\"")},
    {"1\u00e9", 0, unknownUnit("\"\\xc3\\xa9\"", "\"1\\xc3\\xa9\"")},
    {"\t", 0, invalid("\"\\x09\"")},
    {"5\"", 0, unknownUnit("\"\\\"\"", "\"5\\\"\"")},
    {"5\\", 0, unknownUnit("\"\\\\\"", "\"5\\\\\"")},
    {"5\x7f", 0, unknownUnit("\"\\x7f\"", "\"5\\x7f\"")},
};

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, Parses) {
  const DurationCase& c = GetParam();
  Result<Duration> parsed = parseDuration(c.text);
  // An empty expected error also demands that the parse succeeds, so a valid text that is refused
  // fails here with its message.
  EXPECT_EQ(parsed.error, c.error) << "text: " << c.text;
  // The 0 in a row with an error is a filler: the value is compared for valid texts alone.
  if (c.error.empty()) {
    EXPECT_EQ(parsed.value, c.value) << "text: " << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DurationTest, testing::ValuesIn(durationCases));

}  // namespace
