// The live count-up display.
#pragma once

#include "instant.h"

// Draws the time since startTime on one line, redrawn every 10 ms, until
// SIGINT or SIGTERM ends the process with status 0 (as does a reader gone):
// a signal is how a stopwatch is meant to end.
[[noreturn]] void stopwatchUI(const Instant& startTime);
