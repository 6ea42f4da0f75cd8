// The two commands on named stopwatches.
#pragma once

#include <string_view>

// Shows the named stopwatch counting up (never returning), or, for a new
// name, records now under it and returns, printing nothing on success.
void namedStopwatch(std::string_view name);

// Forgets the named stopwatch, or says that it does not exist.
void clearStopwatch(std::string_view name);
