// The two commands on named stopwatches, each one change of the store
// (store/change.h).
#pragma once

#include <string_view>

#include "cli/outcome.h"
#include "cli/sink.h"
#include "store/change.h"

namespace cli {

// Shows the named stopwatch (Show with its start), or, for a new name,
// records now under it and saves, writing nothing on success (Exit 0); Exit
// 1 after an error line.
Outcome namedStopwatch(const store::Store& store, Sink& out, std::string_view name);

// Forgets the named stopwatch (Exit 0), or says that it does not exist;
// Exit 1 after that line or an error line.
Outcome clearStopwatch(const store::Store& store, Sink& out, std::string_view name);

}  // namespace cli
