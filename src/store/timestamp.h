// RFC 3339 date-times, as the data file holds the start instants:
// 2024-09-27T17:22:11.1234+02:00, or 2024-09-27T15:22:11Z.
#pragma once

#include <string>
#include <string_view>

#include "instant.h"
#include "result.h"

namespace store {

// The instant written in its own offset; the fraction only when not zero,
// without trailing zeros; "Z" for offset zero; offset seconds dropped, the
// fields shown in the offset so truncated, so the text reads back as the
// same instant.
// Appends to out, or returns why the instant cannot be written (year
// outside 0000 to 9999, offset of 24 hours or more).
Result<> appendTimestamp(std::string& out, const Instant& instant);

// Reads the form appendTimestamp writes, with any number of fraction digits
// (the first nine count). Rejects fields out of range, so whatever it
// accepts can be written back.
Result<Instant> parseTimestamp(std::string_view text);

// 0001-01-01T00:00:00Z, what a null member in the data file stands for.
Instant zeroInstant();

}  // namespace store
