// The duration argument of the countdown, such as 1h30m or 1.5s.
#pragma once

#include <string>
#include <string_view>

#include "instant.h"
#include "result.h"

// Parses an optional sign, then "0" or one or more terms of a decimal number
// and a unit (ns, us, µs, μs, ms, s, m, h). On failure the error is one of
// the "time: ..." texts, quoting the input.
Result<Duration> parseDuration(std::string_view text);

// text in double quotes, with '"' and '\' escaped by a backslash, and every
// byte below 0x20 or of 0x80 and above written as \x and two hex digits.
std::string quoteDuration(std::string_view text);
