// Reading and writing the data file.
#pragma once

#include <string>

#include "result.h"
#include "store/lock.h"
#include "store/stopwatches.h"

// The mapping the data file at path holds (on error not to be used); an
// empty one when there is no file. A save that a crash cut short is
// finished first from its side file when lock is held, and read from it
// otherwise. Creates nothing else and never blocks. Errors name path, and a
// syntax error its line and column.
Result<Stopwatches> loadStopwatches(const std::string& path, const StoreLock& lock);

// Writes the whole mapping so that a failure, a kill or a power loss at any
// moment leaves the old content or the new: the file (behind a symbolic
// link, the file it points to) is replaced by a complete, synced copy, or,
// where its identity must stay, written in place once the new content is
// safe in a side file. Changes nothing when lock carries an error. Errors
// name path.
Result<> saveStopwatches(const std::string& path, const StoreLock& lock,
                         const Stopwatches& stopwatches);
