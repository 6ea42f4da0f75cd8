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

// The line a display draws on. On a terminal each frame is cut to its
// width and covers what the frame before it left; anywhere else frames are
// written as formatted.
struct FrameLine {
  bool terminal = false;
  std::size_t width = 0;  // the terminal's columns; 0 while unknown
  std::size_t shown = 0;  // characters the last frame left on the line
  bool resized = false;   // the width changed since the last frame
};

// The line on standard output: whether it is a terminal and, if so, its
// width, kept up to date through SIGWINCH (whose handler only sets a flag).
FrameLine openFrameLine();

// Room for a frame and the blanks that may follow it.
constexpr std::size_t fittedCapacity = 2 * frameCapacity + 8;

// Fits the formatted frame text[0, n) (a carriage return first) to line: on
// a terminal, whole fields are cut from the right (the milliseconds first)
// until it fits the width, and blanks follow it up to what the last frame
// showed, or, after a resize, up to the width (a terminal that reflowed the
// line may have put more on it). Updates line.shown; returns the length.
std::size_t fitFrame(char (&text)[fittedCapacity], std::size_t n, FrameLine& line);

// Formats, fits and writes the frame of d in one write(2). False when the
// reader is gone (EPIPE, or EIO from a terminal that hung up); any other
// failure is ignored, as a display has nowhere to report it.
bool drawFrame(Duration d, FrameLine& line);
