// The one-line frame both displays draw: days, hours, minutes, seconds and
// milliseconds of a duration, after a carriage return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "instant.h"

struct FrameFields {
  std::int64_t days, hours, minutes, seconds, millis;
};

// Splits d with division and remainder truncating toward zero, so a negative
// duration gives fields that are all zero or negative.
FrameFields frameFields(Duration d);

// Longest frame text: "\r-106751d -23h -47m -16s -854ms" with room to spare.
constexpr std::size_t frameCapacity = 64;

// Formats d as "\r%02dd %02dh %02dm %02ds %03dms" into out, without heap or
// locale; returns the length.
std::size_t formatFrame(Duration d, char (&out)[frameCapacity]);

// Formats d and writes it to standard output in one write(2); the result is
// ignored, as a display has nowhere to report it.
void drawFrame(Duration d);
