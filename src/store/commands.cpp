#include "store/commands.h"

#include <string>

#include "display/stopwatch_ui.h"
#include "output.h"
#include "store/data_file.h"
#include "store/location.h"
#include "store/lock.h"
#include "store/utf8.h"

namespace {

void reportError(std::string_view label, const std::string& error) {
  printText(std::string(label) + " " + error + "\n");
}

// A save that finds the file changed by another machine's command since
// its load loads and makes its change again, this many times at most.
constexpr int saveRounds = 10;

// The lock a command holds, the mapping it loaded and what it was read from.
struct Loaded {
  StoreLock lock;
  Result<Stopwatches> stopwatches;
  FileStamp stamp;
};

// Takes the lock (waiting up to wait; 0 only tries) and loads. A command
// first loads without waiting: under the lock when it is free, and without
// it when another command holds it (or, with LockFile::ifPresent, there is
// no lock file), which is enough for what changes nothing. A change waits
// for its turn and loads again; so does a load without the lock that failed
// while another command held it, as it may have met that command's in-place
// write half done.
Loaded lockAndLoad(LockFile how, Duration wait) {
  Loaded loaded{lockStore(configPath, how, wait), {}, {}};
  loaded.stopwatches = loadStopwatches(configPath, loaded.lock, &loaded.stamp);
  return loaded;
}

// Reports a failed load; true when there is one, and nothing is saved.
bool failedToLoad(const Loaded& loaded) {
  if (loaded.stopwatches.ok()) return false;
  reportError("Error loading stopwatches:", loaded.stopwatches.error);
  return true;
}

// How a save ended: saved, failed (and reported), or to be made again.
enum class SaveEnd { saved, failed, again };

// Saves the mapping loaded holds now, reporting a failure. again when the
// file changed since the load (another machine's command): it was loaded
// again, still under the lock and now in the turn to commit, which keeps
// other machines from committing until this command has, and the command is
// to make its change again.
SaveEnd saveOrLoadAgain(Loaded& loaded, CommitTurn& turn, int round) {
  Result<Saved> saved =
      saveStopwatches(configPath, loaded.lock, loaded.stopwatches.value, &loaded.stamp);
  if (!saved.ok()) {
    reportError("Error saving stopwatches:", saved.error);
    return SaveEnd::failed;
  }
  if (saved.value == Saved::done) return SaveEnd::saved;
  if (round == saveRounds) {
    reportError("Error saving stopwatches:", configPath + ": changed by other commands " +
                                                 std::to_string(saveRounds) +
                                                 " times while this one saved");
    return SaveEnd::failed;
  }
  if (Result<> held = holdCommitTurn(configPath, &turn); !held.ok()) {
    reportError("Error saving stopwatches:", held.error);
    return SaveEnd::failed;
  }
  loaded.stopwatches = loadStopwatches(configPath, loaded.lock, &loaded.stamp);
  return SaveEnd::again;
}

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

int namedStopwatch(std::string_view name) {
  std::string key = toValidUtf8(name);
  Loaded loaded = lockAndLoad(LockFile::create, 0);
  if (loaded.lock.busy &&
      (!loaded.stopwatches.ok() || findStopwatch(loaded.stopwatches.value, key) == nullptr))
    loaded = lockAndLoad(LockFile::create, storeLockWait);
  CommitTurn turn;
  for (int round = 1;; ++round) {
    if (failedToLoad(loaded)) return 1;
    if (const Stopwatch* found = findStopwatch(loaded.stopwatches.value, key)) {
      // Viewing changes nothing: let other commands go on while it draws.
      Instant start = found->start;
      loaded.lock.release();
      turn.release();
      stopwatchUI(start);
    }
    setStopwatch(loaded.stopwatches.value, key, localWallNow());
    if (SaveEnd end = saveOrLoadAgain(loaded, turn, round); end != SaveEnd::again)
      return end == SaveEnd::saved ? 0 : 1;
  }
}

int clearStopwatch(std::string_view name) {
  std::string key = toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all, and without waiting, so
  // that a missing name is reported at once; a name found without the lock
  // is looked for again under it.
  Loaded loaded = lockAndLoad(LockFile::ifPresent, 0);
  bool found = loaded.stopwatches.ok() && findStopwatch(loaded.stopwatches.value, key) != nullptr;
  if ((loaded.lock.busy && (found || !loaded.stopwatches.ok())) || (loaded.lock.absent && found))
    loaded = lockAndLoad(LockFile::create, storeLockWait);
  CommitTurn turn;
  for (int round = 1;; ++round) {
    if (failedToLoad(loaded)) return 1;
    if (!removeStopwatch(loaded.stopwatches.value, key)) {
      // As typed, but with no control character raw on the terminal.
      printText("Stopwatch '" + escapeControls(name) + "' does not exist.\n");
      return 1;
    }
    if (SaveEnd end = saveOrLoadAgain(loaded, turn, round); end != SaveEnd::again)
      return end == SaveEnd::saved ? 0 : 1;
  }
}
