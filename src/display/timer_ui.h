// The countdown.
#pragma once

#include <string_view>

#include "instant.h"

// Parses durationText and counts down to now plus it, or prints the parse
// error; returns the exit status when the countdown has run out (0) or the
// text was not a duration (1).
int runTimer(std::string_view durationText);

// Draws the time left until the end instant (monotonic) every millisecond
// and returns once less than a millisecond is left, drawing no final frame.
// SIGINT or SIGTERM before then end the process with 128 plus the signal's
// number, and a reader gone with 1: the countdown did not run out.
void timerUI(const Instant& end);
