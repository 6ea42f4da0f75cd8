#include "cli/named.h"

#include <string>

#include "store/utf8.h"

namespace cli {

namespace {

// What a conflict copy holds that the data file lacks, and what the user
// can do: a change made on another machine while the two were apart is in
// the copy alone.
std::string conflictNote(const store::Store& store, const store::ConflictCopy& copy) {
  const std::string copyPath = store::escapeControls(copy.path);
  const std::string file = store::escapeControls(store.path);
  if (!copy.error.empty())
    return "Conflict copy " + copyPath + " cannot be read (" + copy.error + "): compare it with " +
           file + " by hand, then remove it.\n";
  std::string names;
  for (const std::string& name : copy.names)
    names += (names.empty() ? "'" : ", '") + store::escapeControls(name) + "'";
  return "Conflict copy " + copyPath + " holds " + names + ", which " + file +
         " lacks or holds at another instant: copy the entries to keep into " + file +
         " by hand, then remove the copy.\n";
}

// The change made, under the lock, as changeStopwatches makes it; a failure
// reported as its error line.
store::ChangeEnd::Kind changeOrReport(const store::Store& store, Sink& out, store::LockFile first,
                                      const store::Change& change) {
  store::ChangeEnd changed = store::changeStopwatches(store, first, change);
  for (const store::ConflictCopy& copy : changed.conflicts) say(out, conflictNote(store, copy));
  switch (changed.kind) {
    case store::ChangeEnd::Kind::saved:
    case store::ChangeEnd::Kind::unchanged: break;
    case store::ChangeEnd::Kind::loadFailed:
      say(out, "Error loading stopwatches: " + changed.error + "\n");
      break;
    case store::ChangeEnd::Kind::saveFailed:
      say(out, "Error saving stopwatches: " + changed.error + "\n");
      break;
  }
  return changed.kind;
}

}  // namespace

// Names are looked up and stored in the form the file holds them, with each
// byte that is not valid UTF-8 replaced by U+FFFD, so a name that is not
// valid UTF-8 is found again after it was saved.

Outcome namedStopwatch(const store::Store& store, Sink& out, std::string_view name) {
  std::string key = store::toValidUtf8(name);
  Instant shown;
  store::ChangeEnd::Kind end =
      changeOrReport(store, out, store::LockFile::create, [&](store::Stopwatches& stopwatches) {
        if (const store::Stopwatch* found = store::findStopwatch(stopwatches, key)) {
          shown = found->start;
          return false;
        }
        store::setStopwatch(stopwatches, key, localWallNow());
        return true;
      });
  switch (end) {
    case store::ChangeEnd::Kind::saved: return Exit{0};
    case store::ChangeEnd::Kind::unchanged: return Show{shown};
    case store::ChangeEnd::Kind::loadFailed:
    case store::ChangeEnd::Kind::saveFailed: return Exit{1};
  }
  return Exit{1};
}

Outcome clearStopwatch(const store::Store& store, Sink& out, std::string_view name) {
  std::string key = store::toValidUtf8(name);
  // Looked for first without making the lock file, so that a removal where
  // there is no data file makes no file at all.
  store::ChangeEnd::Kind end = changeOrReport(
      store, out, store::LockFile::ifPresent,
      [&](store::Stopwatches& stopwatches) { return store::removeStopwatch(stopwatches, key); });
  switch (end) {
    case store::ChangeEnd::Kind::saved: return Exit{0};
    case store::ChangeEnd::Kind::unchanged:
      // As typed, but with no control character raw on the terminal.
      say(out, "Stopwatch '" + store::escapeControls(name) + "' does not exist.\n");
      return Exit{1};
    case store::ChangeEnd::Kind::loadFailed:
    case store::ChangeEnd::Kind::saveFailed: return Exit{1};
  }
  return Exit{1};
}

}  // namespace cli
