#include "cli/named.h"

#include <string>

#include "store/utf8.h"

namespace {

void reportError(Sink& out, std::string_view label, const std::string& error) {
  say(out, std::string(label) + " " + error + "\n");
}

// The lock a command holds, the mapping it loaded and what it was read
// from, and whether the change made of that mapping is to be saved.
struct Loaded {
  StoreLock lock;
  Result<Stopwatches> stopwatches;
  FileStamp stamp;
  bool changed = false;
};

Loaded lockAndLoad(const Store& store, LockFile how, Duration wait) {
  Loaded loaded{store.lock(store.path, how, wait), {}, {}};
  loaded.stopwatches = store.load(store.path, loaded.lock, &loaded.stamp);
  return loaded;
}

// Loads again under the lock already held, and makes the change again.
void loadAgain(const Store& store, Loaded& loaded, const Change& change) {
  loaded.stopwatches = store.load(store.path, loaded.lock, &loaded.stamp);
  loaded.changed = loaded.stopwatches.ok() && change(loaded.stopwatches.value);
}

// How a save ended: saved, failed (and reported), or to be made again.
enum class SaveEnd { saved, failed, again };

// Saves the changed mapping, reporting a failure. again when the file
// changed since the load (another machine's command): it was loaded and
// changed again, still under the lock and now in the turn to commit, which
// keeps other machines from committing until this command has.
SaveEnd saveOrLoadAgain(const Store& store, Sink& out, Loaded& loaded, const Change& change,
                        CommitTurn& turn, int round) {
  Result<Saved> saved =
      store.save(store.path, loaded.lock, loaded.stopwatches.value, &loaded.stamp);
  if (!saved.ok()) {
    reportError(out, "Error saving stopwatches:", store.directoryError.value_or(saved.error));
    return SaveEnd::failed;
  }
  if (saved.value == Saved::done) return SaveEnd::saved;
  if (round == saveRounds) {
    reportError(out, "Error saving stopwatches:",
                store.path + ": changed by other commands " + std::to_string(saveRounds) +
                    " times while this one saved");
    return SaveEnd::failed;
  }
  if (Result<> held = store.holdTurn(store.path, &turn); !held.ok()) {
    reportError(out, "Error saving stopwatches:", held.error);
    return SaveEnd::failed;
  }
  loadAgain(store, loaded, change);
  return SaveEnd::again;
}

// An answer from a data file found absent is given only once it was
// looked for again inside the turn to commit: on a directory that machines
// share, another machine's rename can hide the file for a moment, and no
// save is between its check and its commit while this command holds the
// turn. Elsewhere taking it does nothing. False when the turn could not be
// had (reported).
bool lookAgainIfAbsent(const Store& store, Sink& out, Loaded& loaded, const Change& change,
                       CommitTurn& turn) {
  if (!loaded.stopwatches.ok() || loaded.changed || loaded.stamp.exists) return true;
  if (Result<> held = store.holdTurn(store.path, &turn); !held.ok()) {
    reportError(out, "Error loading stopwatches:", held.error);
    return false;
  }
  loadAgain(store, loaded, change);
  return true;
}

}  // namespace

Changed changeStopwatches(const Store& store, Sink& out, LockFile first, const Change& change) {
  Loaded loaded = lockAndLoad(store, first, 0);
  loaded.changed = loaded.stopwatches.ok() && change(loaded.stopwatches.value);
  CommitTurn turn;
  if (!lookAgainIfAbsent(store, out, loaded, change, turn)) return Changed::failed;
  // A load without the lock that failed while another command held it may
  // have met that command's in-place write half done.
  bool wait = loaded.lock.busy ? !loaded.stopwatches.ok() || loaded.changed
                               : loaded.lock.absent && loaded.changed;
  if (wait) {
    // The turn is never held while waiting for the lock, which its holder
    // may be waiting for the turn with.
    turn.release();
    loaded = lockAndLoad(store, LockFile::create, storeLockWait);
    loaded.changed = loaded.stopwatches.ok() && change(loaded.stopwatches.value);
    if (!lookAgainIfAbsent(store, out, loaded, change, turn)) return Changed::failed;
  }
  for (int round = 1;; ++round) {
    if (!loaded.stopwatches.ok()) {
      reportError(out, "Error loading stopwatches:", loaded.stopwatches.error);
      return Changed::failed;
    }
    // The lock and the turn go on return, before a view is drawn.
    if (!loaded.changed) return Changed::unchanged;
    SaveEnd end = saveOrLoadAgain(store, out, loaded, change, turn, round);
    if (end != SaveEnd::again) return end == SaveEnd::saved ? Changed::saved : Changed::failed;
  }
}

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

Outcome namedStopwatch(const Store& store, Sink& out, std::string_view name) {
  std::string key = toValidUtf8(name);
  Instant shown;
  Changed end = changeStopwatches(store, out, LockFile::create, [&](Stopwatches& stopwatches) {
    if (const Stopwatch* found = findStopwatch(stopwatches, key)) {
      shown = found->start;
      return false;
    }
    setStopwatch(stopwatches, key, localWallNow());
    return true;
  });
  switch (end) {
    case Changed::saved: return Exit{0};
    case Changed::unchanged: return Show{shown};
    case Changed::failed: return Exit{1};
  }
  return Exit{1};
}

Outcome clearStopwatch(const Store& store, Sink& out, std::string_view name) {
  std::string key = toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all.
  Changed end = changeStopwatches(store, out, LockFile::ifPresent, [&](Stopwatches& stopwatches) {
    return removeStopwatch(stopwatches, key);
  });
  switch (end) {
    case Changed::saved: return Exit{0};
    case Changed::unchanged:
      // As typed, but with no control character raw on the terminal.
      say(out, "Stopwatch '" + escapeControls(name) + "' does not exist.\n");
      return Exit{1};
    case Changed::failed: return Exit{1};
  }
  return Exit{1};
}
