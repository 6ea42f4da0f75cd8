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

// The lock a command holds and the mapping it loaded.
struct Loaded {
  StoreLock lock;
  Result<Stopwatches> stopwatches;
};

// Takes the lock (waiting up to wait; 0 only tries) and loads. A command
// first loads without waiting: under the lock when it is free, and without
// it when another command holds it (or, with LockFile::ifPresent, there is
// no lock file), which is enough for what changes nothing. A change waits
// for its turn and loads again; so does a load without the lock that failed
// while another command held it, as it may have met that command's in-place
// write half done.
Loaded lockAndLoad(LockFile how, Duration wait) {
  StoreLock lock = lockStore(configPath, how, wait);
  Result<Stopwatches> stopwatches = loadStopwatches(configPath, lock);
  return {std::move(lock), std::move(stopwatches)};
}

// Reports a failed load; true when there is one, and nothing is saved.
bool failedToLoad(const Loaded& loaded) {
  if (loaded.stopwatches.ok()) return false;
  reportError("Error loading stopwatches:", loaded.stopwatches.error);
  return true;
}

void saveOrReport(const StoreLock& lock, const Stopwatches& stopwatches) {
  if (Result<> saved = saveStopwatches(configPath, lock, stopwatches); !saved.ok())
    reportError("Error saving stopwatches:", saved.error);
}

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

void namedStopwatch(std::string_view name) {
  std::string key = toValidUtf8(name);
  Loaded loaded = lockAndLoad(LockFile::create, 0);
  if (loaded.lock.busy &&
      (!loaded.stopwatches.ok() || findStopwatch(loaded.stopwatches.value, key) == nullptr))
    loaded = lockAndLoad(LockFile::create, storeLockWait);
  if (failedToLoad(loaded)) return;
  if (const Stopwatch* found = findStopwatch(loaded.stopwatches.value, key)) {
    // Viewing changes nothing: let other commands go on while it draws.
    Instant start = found->start;
    loaded.lock.release();
    stopwatchUI(start);
  } else {
    setStopwatch(loaded.stopwatches.value, std::move(key), localWallNow());
    saveOrReport(loaded.lock, loaded.stopwatches.value);
  }
}

void clearStopwatch(std::string_view name) {
  std::string key = toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all, and without waiting, so
  // that a missing name is reported at once; a name found without the lock
  // is looked for again under it.
  Loaded loaded = lockAndLoad(LockFile::ifPresent, 0);
  bool found = loaded.stopwatches.ok() && findStopwatch(loaded.stopwatches.value, key) != nullptr;
  if ((loaded.lock.busy && (found || !loaded.stopwatches.ok())) || (loaded.lock.absent && found))
    loaded = lockAndLoad(LockFile::create, storeLockWait);
  if (failedToLoad(loaded)) return;
  if (!removeStopwatch(loaded.stopwatches.value, key)) {
    // As typed, but with no control character raw on the terminal.
    printText("Stopwatch '" + escapeControls(name) + "' does not exist.\n");
    return;
  }
  saveOrReport(loaded.lock, loaded.stopwatches.value);
}
