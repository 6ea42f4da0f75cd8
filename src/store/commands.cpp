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

// Loads the mapping into *stopwatches, or reports why it cannot be and
// returns false; nothing is saved after a failed load.
bool loadOrReport(const StoreLock& lock, Stopwatches* stopwatches) {
  Result<Stopwatches> loaded = loadStopwatches(configPath, lock);
  if (!loaded.ok()) {
    reportError("Error loading stopwatches:", loaded.error);
    return false;
  }
  *stopwatches = std::move(loaded.value);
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
  StoreLock lock = lockStore(configPath, LockFile::create);
  Stopwatches stopwatches;
  if (!loadOrReport(lock, &stopwatches)) return;
  std::string key = toValidUtf8(name);
  if (const Stopwatch* found = findStopwatch(stopwatches, key)) {
    // Viewing changes nothing: let other commands go on while it draws.
    Instant start = found->start;
    lock.release();
    stopwatchUI(start);
  } else {
    setStopwatch(stopwatches, std::move(key), localWallNow());
    saveOrReport(lock, stopwatches);
  }
}

void clearStopwatch(std::string_view name) {
  std::string key = toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all; a name found without a lock
  // to hold is looked for again under one.
  for (LockFile how : {LockFile::ifPresent, LockFile::create}) {
    StoreLock lock = lockStore(configPath, how);
    Stopwatches stopwatches;
    if (!loadOrReport(lock, &stopwatches)) return;
    if (!removeStopwatch(stopwatches, key)) {
      // As typed, but with no control character raw on the terminal.
      printText("Stopwatch '" + escapeControls(name) + "' does not exist.\n");
      return;
    }
    if (!lock.absent) {
      saveOrReport(lock, stopwatches);
      return;
    }
  }
}
