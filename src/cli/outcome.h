// What a command leaves to the entry point: a status to end with, or a
// display to run.
#pragma once

#include <variant>

#include "instant.h"

namespace cli {

// The process ends with this status.
struct Exit {
  int status = 0;
};

// The count-up from start, until a signal ends the process.
struct Show {
  Instant start;
};

// The countdown to end (monotonic); the process ends with 0 once it has
// run out.
struct CountDown {
  Instant end;
};

using Outcome = std::variant<Exit, Show, CountDown>;

}  // namespace cli
