#include "duration.h"

#include <cstdint>

namespace {

constexpr std::uint64_t limit = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit units[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // MICRO SIGN
    {"\u03bcs", 1'000},                                            // GREEK SMALL LETTER MU
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits into *value; false when it exceeds 2^63.
bool leadingInt(std::string_view& s, std::uint64_t* value) {
  std::uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > limit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > limit) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Reads a run of digits as a fraction f / scale; digits that would take f
// past 2^63 are skipped, as they cannot change the result.
void leadingFraction(std::string_view& s, std::uint64_t* f, double* scale) {
  std::uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (limit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > limit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *f = x;
  *scale = sc;
}

// The message for a text that is no duration.
std::string invalidDuration(std::string_view text) {
  return "time: invalid duration " + quoteDuration(text);
}

// The nanoseconds of a unit's name; 0 for a name not in the table.
std::uint64_t unitNanos(std::string_view name) {
  for (const Unit& u : units)
    if (u.name == name) return u.nanos;
  return 0;
}

// Reads one term (a decimal number and its unit) from the front of s into
// *term, at most 2^63 ns. On failure the error quotes the whole text.
Result<> readTerm(std::string_view& s, std::string_view text, std::uint64_t* term) {
  if (s[0] != '.' && !isDigit(s[0])) return failure(invalidDuration(text));

  size_t before = s.size();
  std::uint64_t whole = 0;
  if (!leadingInt(s, &whole)) return failure(invalidDuration(text));
  bool hasWhole = s.size() != before;

  std::uint64_t fraction = 0;
  double scale = 1;
  bool hasFraction = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    before = s.size();
    leadingFraction(s, &fraction, &scale);
    hasFraction = s.size() != before;
  }
  if (!hasWhole && !hasFraction) return failure(invalidDuration(text));

  size_t end = 0;
  while (end < s.size() && s[end] != '.' && !isDigit(s[end])) ++end;
  std::string_view name = s.substr(0, end);
  s.remove_prefix(end);
  if (name.empty()) return failure("time: missing unit in duration " + quoteDuration(text));
  std::uint64_t unit = unitNanos(name);
  if (unit == 0)
    return failure("time: unknown unit " + quoteDuration(name) + " in duration " +
                   quoteDuration(text));

  if (whole > limit / unit) return failure(invalidDuration(text));
  *term = whole * unit;
  if (fraction > 0) {
    *term += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                        (static_cast<double>(unit) / scale));
    if (*term > limit) return failure(invalidDuration(text));
  }
  return success();
}

}  // namespace

std::string quoteDuration(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string q = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += ch;
    } else if (c < 0x20 || c >= 0x7f) {  // DEL too: no control byte reaches the terminal
      q += "\\x";
      q += hex[c >> 4];
      q += hex[c & 0xf];
    } else {
      q += ch;
    }
  }
  q += '"';
  return q;
}

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return success(Duration{0});
  if (s.empty()) return failure(invalidDuration(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t term = 0;
    if (Result<> read = readTerm(s, text, &term); !read.ok()) return failure(std::move(read.error));
    // Checked before adding: two terms of 2^63 would wrap the sum to zero.
    if (term > limit - total) return failure(invalidDuration(text));
    total += term;
  }
  if (negative) return success(static_cast<Duration>(-total));  // reaches -2^63
  if (total > limit - 1) return failure(invalidDuration(text));
  return success(static_cast<Duration>(total));
}
