#include "store/commands.h"

#include <string>

#include "display/stopwatch_ui.h"
#include "output.h"
#include "store/data_file.h"
#include "store/utf8.h"

namespace {

void reportError(std::string_view label, const std::string& error) {
  printText(std::string(label) + " " + error + "\n");
}

// Loads the mapping into *stopwatches, or reports why it cannot be and
// returns false; nothing is saved after a failed load.
bool loadOrReport(Stopwatches* stopwatches) {
  Result<Stopwatches> loaded = loadStopwatches();
  if (!loaded.ok()) {
    reportError("Error loading stopwatches:", loaded.error);
    return false;
  }
  *stopwatches = std::move(loaded.value);
  return true;
}

void saveOrReport(const Stopwatches& stopwatches) {
  if (Result<> saved = saveStopwatches(stopwatches); !saved.ok())
    reportError("Error saving stopwatches:", saved.error);
}

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

void namedStopwatch(std::string_view name) {
  StoreLock lock;
  Stopwatches stopwatches;
  if (!loadOrReport(&stopwatches)) return;
  std::string key = toValidUtf8(name);
  if (const Stopwatch* found = findStopwatch(stopwatches, key)) {
    // Viewing changes nothing: let other commands go on while it draws.
    Instant start = found->start;
    lock.release();
    stopwatchUI(start);
  }
  setStopwatch(stopwatches, std::move(key), localNow());
  saveOrReport(stopwatches);
}

void clearStopwatch(std::string_view name) {
  StoreLock lock;
  Stopwatches stopwatches;
  if (!loadOrReport(&stopwatches)) return;
  if (!removeStopwatch(stopwatches, toValidUtf8(name))) {
    printText("Stopwatch '" + std::string(name) + "' does not exist.\n");
    return;
  }
  saveOrReport(stopwatches);
}
