// The countdown.
#pragma once

#include "instant.h"

// Draws the time left until the end instant (monotonic) every millisecond
// and returns once less than a millisecond is left, drawing no final frame.
// SIGINT or SIGTERM before then end the process with 128 plus the signal's
// number, and a reader gone with 1: the countdown did not run out.
void timerUI(const Instant& end);
