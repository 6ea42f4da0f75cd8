// A change of the named stopwatches as a command makes it: the lock, the
// turn and the retry of rules 2, 9 and 11 (data_file.cpp), behind one call,
// over the store's operations in one table (Store), which a test replaces
// with one in memory; a change of the store's interface is one edit here.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "instant.h"
#include "result.h"
#include "store/commit_turn.h"
#include "store/conflict_copies.h"
#include "store/data_file.h"
#include "store/location.h"
#include "store/lock.h"
#include "store/stopwatches.h"

namespace store {

struct Store {
  std::string path;  // the data file
  // Why start-up could not make the data file's directory; a save that
  // fails reports this, its cause, instead of its own error.
  std::optional<std::string> directoryError;

  std::function<StoreLock(const std::string& path, LockFile how, Duration wait)> lock;
  std::function<Result<Stopwatches>(const std::string& path, const StoreLock& lock,
                                    FileStamp* stamp)>
      load;
  std::function<Result<Saved>(const std::string& path, const StoreLock& lock,
                              const Stopwatches& stopwatches, const FileStamp* loaded)>
      save;
  std::function<Result<>(const std::string& path, CommitTurn* turn)> holdTurn;
  std::function<std::vector<ConflictCopy>(const std::string& path, const Stopwatches& stopwatches)>
      conflicts;
};

// The store at the location start-up found.
Store realStore(const Location& location);

// A change to make of a loaded mapping; true when it changed it and the
// mapping is to be saved, false when there is nothing to save. It may be
// made more than once, each time on a mapping loaded afresh.
using Change = std::function<bool(Stopwatches&)>;

// How a change ended.
struct ChangeEnd {
  enum class Kind {
    saved,       // the change was made and saved
    unchanged,   // the change left the mapping as it was: nothing saved
    loadFailed,  // the mapping could not be loaded (error)
    saveFailed,  // it could not be saved (error)
  } kind = Kind::unchanged;
  std::string error;
  // Where the mapping loaded (saved or unchanged): the sync engines'
  // conflict copies beside the file that hold what it lacks.
  std::vector<ConflictCopy> conflicts;
};

// Loads, changes and saves the mapping under the store's lock. The first
// load tries the lock without waiting (with first, the lock file is made
// or only used where present): a change that saves nothing is answered
// from it, so that a view or a missing name never waits; a change to save
// waits for the lock and loads again where it did not get the lock, and so
// does a load that failed while another command held it. A mapping loaded
// from a file found absent is loaded again inside the turn to commit
// before anything is answered from it (rule 11). A save that finds the
// file changed by another machine's command since the load takes the turn
// to commit, loads and makes the change again, at most saveRounds times.
// Once the lock is let go, a change that loaded looks for conflict copies
// that hold what the mapping, as it ends, lacks.
ChangeEnd changeStopwatches(const Store& store, LockFile first, const Change& change);

// A save that finds the file changed since its load loads and makes its
// change again, this many times at most.
constexpr int saveRounds = 10;

}  // namespace store
