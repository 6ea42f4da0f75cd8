// The two commands on named stopwatches.
#pragma once

#include <string_view>

// Shows the named stopwatch counting up (never returning), or, for a new
// name, records now under it and returns, printing nothing on success. The
// exit status: 0, or 1 after an error line.
int namedStopwatch(std::string_view name);

// Forgets the named stopwatch, or says that it does not exist. The exit
// status: 0, or 1 after an error line or the does-not-exist line.
int clearStopwatch(std::string_view name);
