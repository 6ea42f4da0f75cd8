// The two commands on named stopwatches, and the loop of load, change and
// save they share.
#pragma once

#include <functional>
#include <string_view>

#include "cli/outcome.h"
#include "cli/sink.h"
#include "cli/store.h"
#include "store/lock.h"
#include "store/stopwatches.h"

// A change to make of a loaded mapping; true when it changed it and the
// mapping is to be saved, false when there is nothing to save. It may be
// made more than once, each time on a mapping loaded afresh.
using Change = std::function<bool(Stopwatches&)>;

// How changeStopwatches ended.
enum class Changed {
  saved,      // the change was made and saved
  unchanged,  // the change left the mapping as it was: nothing saved
  failed,     // an error line was written
};

// Loads, changes and saves the mapping under the store's lock. The first
// load tries the lock without waiting (with first, the lock file is made
// or only used where present): a change that saves nothing is answered
// from it, so that a view or a missing name never waits; a change to save
// waits for the lock and loads again where it did not get the lock, and so
// does a load that failed while another command held it. A save that
// finds the file changed by another machine's command since the load takes
// the turn to commit, loads and makes the change again, at most
// saveRounds times.
Changed changeStopwatches(const Store& store, Sink& out, LockFile first, const Change& change);

// A save that finds the file changed since its load loads and makes its
// change again, this many times at most.
constexpr int saveRounds = 10;

// Shows the named stopwatch (Show with its start), or, for a new name,
// records now under it and saves, writing nothing on success (Exit 0); Exit
// 1 after an error line.
Outcome namedStopwatch(const Store& store, Sink& out, std::string_view name);

// Forgets the named stopwatch (Exit 0), or says that it does not exist;
// Exit 1 after that line or an error line.
Outcome clearStopwatch(const Store& store, Sink& out, std::string_view name);
