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

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

void namedStopwatch(std::string_view name) {
  StoreLock lock;
  LoadedStopwatches loaded = loadStopwatches();
  if (!loaded.error.empty()) {
    reportError("Error loading stopwatches:", loaded.error);
    return;
  }
  std::string key = toValidUtf8(name);
  auto found = loaded.stopwatches.find(key);
  if (found != loaded.stopwatches.end()) {
    // Viewing changes nothing: let other commands go on while it draws.
    lock.release();
    stopwatchUI(found->second);
  }
  loaded.stopwatches.emplace(std::move(key), localNow());
  std::string error = saveStopwatches(loaded.stopwatches);
  if (!error.empty()) reportError("Error saving stopwatches:", error);
}

void clearStopwatch(std::string_view name) {
  StoreLock lock;
  LoadedStopwatches loaded = loadStopwatches();
  if (!loaded.error.empty()) {
    reportError("Error loading stopwatches:", loaded.error);
    return;
  }
  auto found = loaded.stopwatches.find(toValidUtf8(name));
  if (found == loaded.stopwatches.end()) {
    printText("Stopwatch '" + std::string(name) + "' does not exist.\n");
    return;
  }
  loaded.stopwatches.erase(found);
  std::string error = saveStopwatches(loaded.stopwatches);
  if (!error.empty()) reportError("Error saving stopwatches:", error);
}
