// The duration parser on any bytes, checked against a slow reference that
// keeps every sum in 128 bits: both must give the same value or the same
// error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "duration.h"

namespace {

// Feeds the same bytes to parseDuration and to reference, and aborts on a difference so that the
// fuzzer reports the input. reference reads an optional sign and then number and unit pairs, with
// digit and unitNanos classifying the pieces, and checks the range as it adds them up.
__extension__ typedef unsigned __int128 Wide;
// 2^63 is one more than the largest signed 64-bit value, so it is a valid total only for a
// negative duration.
constexpr Wide limit = Wide{1} << 63;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which the caller tests before dividing by it. Microseconds may be
// spelled with u, the micro sign or the Greek mu.
Wide unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

Result<Duration> reference(std::string_view text) {
  auto invalid = [&]() -> Result<Duration> {
    return failure("time: invalid duration " + quoteDuration(text));
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Only a single 0, with or without a sign, may omit its unit: "-0" is accepted, "00" is a
  // missing unit.
  if (text.substr(i) == "0") return success(Duration{0});
  if (i == text.size()) return invalid();
  Wide total = 0;  // never wraps: each term is at most 2^63 before it is refused
  while (i < text.size()) {
    if (!digit(text[i]) && text[i] != '.') return invalid();
    size_t start = i;
    Wide whole = 0;
    for (; i < text.size() && digit(text[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
      if (whole > limit) return invalid();
    }
    bool any = i > start;
    std::uint64_t f = 0;
    double scale = 1;
    if (i < text.size() && text[i] == '.') {
      size_t fracStart = ++i;
      bool skipping = false;
      for (; i < text.size() && digit(text[i]); ++i) {
        Wide next = Wide{f} * 10 + static_cast<unsigned>(text[i] - '0');
        if (skipping || next > limit) {
          // Stays set, so once one digit does not fit, the later ones are dropped too. scale stops
          // growing with f, so only precision is lost.
          skipping = true;
          continue;
        }
        f = static_cast<std::uint64_t>(next);
        scale *= 10;
      }
      any = any || i > fracStart;
    }
    // A digit on either side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
    if (!any) return invalid();
    size_t unitStart = i;
    while (i < text.size() && !digit(text[i]) && text[i] != '.') ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    if (unit.empty()) return failure("time: missing unit in duration " + quoteDuration(text));
    Wide u = unitNanos(unit);
    if (u == 0)
      return failure("time: unknown unit " + quoteDuration(unit) + " in duration " +
                     quoteDuration(text));
    // Tested by division before multiplying: for hours the quotient is 2562047, so 2562048h is
    // refused.
    if (whole > limit / u) return invalid();
    Wide term = whole * u;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, which adds 1.8e12 ns to the whole hour. The cast drops
      // any fraction of a nanosecond.
      term += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(u) / scale));
      if (term > limit) return invalid();
    }
    total += term;
    if (total > limit) return invalid();
  }
  if (!negative && total == limit) return invalid();
  // 2^63 itself does not fit a signed 64-bit value, so one is taken off before negating and again
  // after: 2^63 becomes 2^63 - 1, then its negative, then -2^63. A total of 0 comes back as 0.
  Duration value = negative ? static_cast<Duration>(-static_cast<std::int64_t>(total - 1) - 1)
                            : static_cast<Duration>(total);
  return success(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Duration> parsed = parseDuration(text);
  Result<Duration> expected = reference(text);
  if (parsed.error != expected.error || parsed.value != expected.value) std::abort();
  if (!parsed.error.empty()) {
    // The quoted text never holds a raw control or non-ASCII byte.
    for (char c : parsed.error)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        std::abort();
  }
  return 0;
}
