/*
 * Turns an instant into date-time text and back, with calendar arithmetic done here on 64-bit
 * counts of days and seconds. Writing shifts the wall seconds into the recorded offset, splits
 * them into day and second of day, and fills a local buffer from left to right. Reading takes the
 * date-time, the fraction and the offset in that order, because the fraction's length decides
 * where the offset starts. Both directions stop at the first failure and return its message.
 */
#include "store/timestamp.h"

#include <cstdint>

namespace store {

namespace {

constexpr std::int64_t secondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day
  // last in the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // year 399 of it, not era 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, year 369, day 306, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  int month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719'468;
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146,096 - 100 + 4 - 1 = 145,999 gives year 399, where 146,000 would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table unchecked, so callers must have limited it to 1 to 12.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Writes v as exactly width digits ending before end; returns the start.
char* putDigits(char* end, std::int64_t v, int width) {
  // Fills from the right, so callers pass the field's start plus its width and add the width again
  // to step past it. v must not be negative, and digits beyond the width are lost.
  while (width-- > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Before 1970 the quotient must round down: -1 second is day -1 with second of day 86,399, not
  // day 0 with a negative remainder.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly n digits at text[pos]; -1 when any is not a digit.
int digitsAt(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The date and time of day, "2006-01-02T15:04:05", in seconds of the local
// time since 1970.
Result<std::int64_t> readDateTime(std::string_view text) {
  int year = digitsAt(text, 0, 4);
  int month = digitsAt(text, 5, 2);
  int day = digitsAt(text, 8, 2);
  int hour = digitsAt(text, 11, 2);
  int minute = digitsAt(text, 14, 2);
  int second = digitsAt(text, 17, 2);
  // A second that was read proves that the text has at least 19 characters, so the separators are
  // indexed only after the number tests.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return failure("not a date-time of the form 2006-01-02T15:04:05Z");
  if (month < 1 || month > 12) return failure("month out of range");
  // Needs the month test above, since daysInMonth indexes by month.
  if (day < 1 || day > daysInMonth(year, month)) return failure("day out of range");
  if (hour > 23) return failure("hour out of range");
  if (minute > 59) return failure("minute out of range");
  if (second > 59) return failure("second out of range");
  std::int64_t seconds = std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return success(daysFromCivil(year, month, day) * secondsPerDay + seconds);
}

// An optional fraction at text[*pos]: any number of digits, of which the
// first nine count; moves *pos past it.
Result<std::int32_t> readFraction(std::string_view text, size_t* pos) {
  std::int32_t nanos = 0;
  if (*pos >= text.size() || text[*pos] != '.') return success(std::int32_t{0});
  size_t start = ++*pos;
  // Digits after the ninth are stepped over, which truncates and keeps nanos below 1,000,000,000.
  for (; *pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9'; ++*pos)
    if (*pos - start < 9) nanos = nanos * 10 + (text[*pos] - '0');
  if (*pos == start) return failure("fraction without digits");
  // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
  // giving 500,000,000.
  for (size_t k = *pos - start; k < 9; ++k) nanos *= 10;
  return success(nanos);
}

// "Z", or an offset "+05:30" or "-07:00" under 24 hours, in seconds east.
Result<std::int32_t> readOffset(std::string_view zone) {
  if (zone == "Z") return success(std::int32_t{0});
  int hours = digitsAt(zone, 1, 2);
  int minutes = digitsAt(zone, 4, 2);
  // The size is tested before the characters are indexed; it also refuses anything that follows
  // the offset.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || hours < 0 ||
      minutes < 0)
    return failure("time zone offset missing or malformed");
  if (hours > 23 || minutes > 59) return failure("offset out of range");
  std::int32_t offset = (hours * 60 + minutes) * 60;
  return success(zone[0] == '-' ? -offset : offset);
}

}  // namespace

Instant zeroInstant() {
  Instant i;
  i.wallSeconds = daysFromCivil(1, 1, 1) * secondsPerDay;
  return i;
}

Result<> appendTimestamp(std::string& out, const Instant& instant) {
  if (instant.offsetSeconds <= -secondsPerDay || instant.offsetSeconds >= secondsPerDay)
    return failure("offset of 24 hours or more");
  // The written offset drops the seconds, so the fields are computed in
  // that truncated offset: the text then denotes the recorded instant.
  int minutes = instant.offsetSeconds / 60;
  // The division above truncates toward zero, so -5430 seconds becomes -90 minutes, written as
  // -01:30.
  std::int64_t local = instant.wallSeconds + std::int64_t{minutes} * 60;
  std::int64_t days = floorDiv(local, secondsPerDay);
  std::int64_t secondOfDay = local - days * secondsPerDay;
  Civil c = civilFromDays(days);
  // Tested on the local year, which can differ from the UTC year near its ends, and before
  // putDigits, which has room for four digits and no sign.
  if (c.year < 0 || c.year > 9999) return failure("year outside of range 0000 to 9999");

  // "2006-01-02T15:04:05.999999999-07:00" is the longest form.
  char buf[40];
  char* p = buf;
  p = putDigits(p + 4, c.year, 4) + 4;
  *p++ = '-';
  p = putDigits(p + 2, c.month, 2) + 2;
  *p++ = '-';
  p = putDigits(p + 2, c.day, 2) + 2;
  *p++ = 'T';
  p = putDigits(p + 2, secondOfDay / 3600, 2) + 2;
  *p++ = ':';
  p = putDigits(p + 2, secondOfDay / 60 % 60, 2) + 2;
  *p++ = ':';
  p = putDigits(p + 2, secondOfDay % 60, 2) + 2;
  if (instant.wallNanos != 0) {
    *p++ = '.';
    // Leading zeros are part of the value: 5,000,000 becomes 005000000, trimmed to .005.
    p = putDigits(p + 9, instant.wallNanos, 9) + 9;
    while (p[-1] == '0') --p;  // the fraction is not zero, so this stops
  }
  // Tests the recorded seconds, not the truncated minutes, so an offset of 30 or -30 seconds is
  // written +00:00 and not Z.
  if (instant.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = putDigits(p + 2, minutes / 60, 2) + 2;
    *p++ = ':';
    p = putDigits(p + 2, minutes % 60, 2) + 2;
  }
  // The only change to out, so a failure leaves it as it was.
  out.append(buf, static_cast<size_t>(p - buf));
  return success();
}

Result<Instant> parseTimestamp(std::string_view text) {
  Result<std::int64_t> local = readDateTime(text);
  if (!local.ok()) return failure(std::move(local.error));
  size_t pos = 19;
  Result<std::int32_t> nanos = readFraction(text, &pos);
  if (!nanos.ok()) return failure(std::move(nanos.error));
  Result<std::int32_t> offset = readOffset(text.substr(pos));
  if (!offset.ok()) return failure(std::move(offset.error));

  Instant i;
  // The fields are local time, so an offset east is subtracted: 17:22:11 at +02:00 loses 7200
  // seconds and is 15:22:11 UTC.
  i.wallSeconds = local.value - offset.value;
  i.wallNanos = nanos.value;
  i.offsetSeconds = offset.value;
  return success(i);
}

}  // namespace store
