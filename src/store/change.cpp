#include "store/change.h"

namespace store {

Store realStore(const Location& location) {
  return Store{location.dataFile, location.directoryError, lockStore,     loadStopwatches,
               saveStopwatches,   holdCommitTurn,          conflictCopies};
}

namespace {

// The lock a command holds, the mapping it loaded and what it was read
// from, and whether the change made of that mapping is to be saved.
struct Loaded {
  StoreLock lock;
  Result<Stopwatches> stopwatches;
  FileStamp stamp;
  bool toSave = false;
};

Loaded lockAndLoad(const Store& store, LockFile how, Duration wait) {
  Loaded loaded{store.lock(store.path, how, wait), {}, {}};
  loaded.stopwatches = store.load(store.path, loaded.lock, &loaded.stamp);
  return loaded;
}

// Makes the change of the mapping loaded, where it loaded.
void makeChange(Loaded& loaded, const Change& change) {
  loaded.toSave = loaded.stopwatches.ok() && change(loaded.stopwatches.value);
}

// Loads again under the lock already held, and makes the change again.
void loadAgain(const Store& store, Loaded& loaded, const Change& change) {
  loaded.stopwatches = store.load(store.path, loaded.lock, &loaded.stamp);
  makeChange(loaded, change);
}

// A save's end: saved, failed, or to be made again.
struct SaveEnd {
  bool again = false;
  ChangeEnd ended;  // where not again
};

// Saves the changed mapping. Again when the file changed since the load
// (another machine's command): it was loaded and changed again, still
// under the lock and now in the turn to commit, which keeps other machines
// from committing until this command has.
SaveEnd saveOrLoadAgain(const Store& store, Loaded& loaded, const Change& change, CommitTurn& turn,
                        int round) {
  const auto failed = [](std::string error) {
    return SaveEnd{false, {ChangeEnd::Kind::saveFailed, std::move(error), {}}};
  };
  Result<Saved> saved =
      store.save(store.path, loaded.lock, loaded.stopwatches.value, &loaded.stamp);
  if (!saved.ok()) return failed(store.directoryError.value_or(saved.error));
  switch (saved.value) {
    case Saved::done: return SaveEnd{false, {ChangeEnd::Kind::saved, "", {}}};
    case Saved::fileChanged: break;
  }
  if (round == saveRounds)
    return failed(store.path + ": changed by other commands " + std::to_string(saveRounds) +
                  " times while this one saved");
  if (Result<> held = store.holdTurn(store.path, &turn); !held.ok()) return failed(held.error);
  loadAgain(store, loaded, change);
  return SaveEnd{true, {}};
}

// An answer from a data file found absent is given only once it was
// looked for again inside the turn to commit: on a directory that machines
// share, another machine's rename can hide the file for a moment, and no
// save is between its check and its commit while this command holds the
// turn. Elsewhere taking it does nothing. The error where the turn could
// not be had.
Result<> lookAgainIfAbsent(const Store& store, Loaded& loaded, const Change& change,
                           CommitTurn& turn) {
  if (!loaded.stopwatches.ok() || loaded.toSave || loaded.stamp.exists) return success();
  if (Result<> held = store.holdTurn(store.path, &turn); !held.ok()) return held;
  loadAgain(store, loaded, change);
  return success();
}

// The end of a change that loaded, with the conflict copies that hold what
// the mapping it ended with lacks, looked for once the lock and the turn
// are let go: the look keeps no other command waiting.
ChangeEnd lookForConflicts(const Store& store, Loaded& loaded, CommitTurn& turn, ChangeEnd end) {
  turn.release();
  loaded.lock.release();
  end.conflicts = store.conflicts(store.path, loaded.stopwatches.value);
  return end;
}

}  // namespace

ChangeEnd changeStopwatches(const Store& store, LockFile first, const Change& change) {
  Loaded loaded = lockAndLoad(store, first, 0);
  makeChange(loaded, change);
  CommitTurn turn;
  if (Result<> looked = lookAgainIfAbsent(store, loaded, change, turn); !looked.ok())
    return {ChangeEnd::Kind::loadFailed, looked.error, {}};
  // A load without the lock that failed while another command held it may
  // have met that command's in-place write half done.
  bool wait = loaded.lock.busy ? !loaded.stopwatches.ok() || loaded.toSave
                               : loaded.lock.absent && loaded.toSave;
  if (wait) {
    // The turn is never held while waiting for the lock, which its holder
    // may be waiting for the turn with.
    turn.release();
    loaded = lockAndLoad(store, LockFile::create, storeLockWait);
    makeChange(loaded, change);
    if (Result<> looked = lookAgainIfAbsent(store, loaded, change, turn); !looked.ok())
      return {ChangeEnd::Kind::loadFailed, looked.error, {}};
  }
  for (int round = 1;; ++round) {
    if (!loaded.stopwatches.ok())
      return {ChangeEnd::Kind::loadFailed, loaded.stopwatches.error, {}};
    // The lock and the turn go on return, before a view is drawn.
    if (!loaded.toSave)
      return lookForConflicts(store, loaded, turn, {ChangeEnd::Kind::unchanged, "", {}});
    SaveEnd end = saveOrLoadAgain(store, loaded, change, turn, round);
    if (end.again) continue;
    if (end.ended.kind != ChangeEnd::Kind::saved) return end.ended;
    return lookForConflicts(store, loaded, turn, std::move(end.ended));
  }
}

}  // namespace store
