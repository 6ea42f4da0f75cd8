// The countdown.
#pragma once

#include <string_view>

#include "instant.h"

// Parses durationText and counts down to now plus it, or prints the parse
// error; returns when the countdown is over.
void runTimer(std::string_view durationText);

// Draws the time left until the end instant (monotonic) every millisecond
// and returns once less than a millisecond is left, drawing no final frame.
// SIGINT or SIGTERM end the process with status 0 before then.
void timerUI(const Instant& end);
