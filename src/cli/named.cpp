#include "cli/named.h"

#include <string>

#include "store/utf8.h"

namespace {

// The change made, under the lock, as changeStopwatches makes it; a failure
// reported as its error line.
ChangeEnd::Kind changeOrReport(const Store& store, Sink& out, LockFile first,
                               const Change& change) {
  ChangeEnd changed = changeStopwatches(store, first, change);
  switch (changed.kind) {
    case ChangeEnd::Kind::saved:
    case ChangeEnd::Kind::unchanged: break;
    case ChangeEnd::Kind::loadFailed:
      say(out, "Error loading stopwatches: " + changed.error + "\n");
      break;
    case ChangeEnd::Kind::saveFailed:
      say(out, "Error saving stopwatches: " + changed.error + "\n");
      break;
  }
  return changed.kind;
}

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

Outcome namedStopwatch(const Store& store, Sink& out, std::string_view name) {
  std::string key = toValidUtf8(name);
  Instant shown;
  ChangeEnd::Kind end = changeOrReport(store, out, LockFile::create, [&](Stopwatches& stopwatches) {
    if (const Stopwatch* found = findStopwatch(stopwatches, key)) {
      shown = found->start;
      return false;
    }
    setStopwatch(stopwatches, key, localWallNow());
    return true;
  });
  switch (end) {
    case ChangeEnd::Kind::saved: return Exit{0};
    case ChangeEnd::Kind::unchanged: return Show{shown};
    case ChangeEnd::Kind::loadFailed:
    case ChangeEnd::Kind::saveFailed: return Exit{1};
  }
  return Exit{1};
}

Outcome clearStopwatch(const Store& store, Sink& out, std::string_view name) {
  std::string key = toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all.
  ChangeEnd::Kind end =
      changeOrReport(store, out, LockFile::ifPresent,
                     [&](Stopwatches& stopwatches) { return removeStopwatch(stopwatches, key); });
  switch (end) {
    case ChangeEnd::Kind::saved: return Exit{0};
    case ChangeEnd::Kind::unchanged:
      // As typed, but with no control character raw on the terminal.
      say(out, "Stopwatch '" + escapeControls(name) + "' does not exist.\n");
      return Exit{1};
    case ChangeEnd::Kind::loadFailed:
    case ChangeEnd::Kind::saveFailed: return Exit{1};
  }
  return Exit{1};
}
