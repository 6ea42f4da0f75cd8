// Loading the data file, and rolling back an in-place save that a crash
// cut short.
//
//  - A side file belongs to the data file when it is complete (its trailer
//    checks), its content before decodes, and the file at the data file's
//    place is a regular file holding what the save can have left there:
//    byte by byte the content before, the new content or zeros (a mix of
//    them; the content before or the new content whole are such mixes
//    too), whatever its inode (a copied home, a FUSE file system mounted
//    again). Anything else means the side file is stale: a file restored
//    from a backup or put there by hand is left as it is. So is a torn one
//    (its save never began to write the file).
//  - A side file is removed only after its rollback is durable, or as
//    stale once the data file reads back whole as a mapping; never while
//    the file is absent (a volume not mounted yet), cannot be read or does
//    not decode, and never without the lock. A side file or data file that
//    cannot be read tells nothing: the load fails and the side file stays.
//  - Under the lock, a side file that belongs is rolled back: the content
//    before is written over the file, synced, and only then the side file
//    removed. Where flock stays on one machine, inside the turn to commit,
//    and only while the side file read again there is the one judged: the
//    save of another machine that made it may have committed meanwhile.
//    Where that cannot be done (a read-only file system), the mapping
//    before is what loads, and a save fails saying why. Without the lock (a
//    view while another command saves), the mapping before is what loads
//    and nothing is written.
//  - A load without the lock looks for a side file again after its read:
//    one that appeared meanwhile belongs to a save in progress, whose
//    write the read may have met half done, so the mapping before loads;
//    where none is there, a file changed since the read (the stamps
//    differ) is read again, as the save may have ended in between.
//  - A name that vanishes for a moment, a file changed while it was read
//    (the stamps before and after differ) or a stale NFS file handle is
//    read again, a bounded number of times.
#include "store/load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "instant.h"
#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/file_system.h"
#include "store/json.h"
#include "store/save_steps.h"
#include "store/side_file.h"
#include "store/system_calls.h"

namespace store {

namespace {

// The line (from 1) on which a version control merge's conflict marks
// begin ("<<<<<<<" at the start of a line), or 0.
size_t mergeMarksLine(std::string_view text) {
  constexpr std::string_view mark = "<<<<<<<";
  size_t line = 1;
  for (size_t at = 0; at < text.size(); ++line) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view one = text.substr(at, end - at);
    if (one.substr(0, mark.size()) == mark &&
        (one.size() == mark.size() || one[mark.size()] == ' '))
      return line;
    at = end + 1;
  }
  return 0;
}

// The data file's own text decoded; errors name path. A merge that met
// changes of both sides (git merges the file line by line) leaves both
// between its marks, which no command can load: the error says so.
Result<Stopwatches> decode(const std::string& path, std::string_view text) {
  Result<Stopwatches> decoded = decodeStopwatches(text);
  if (decoded.ok()) return decoded;
  decoded.error = path + ": " + decoded.error;
  if (const size_t line = mergeMarksLine(text))
    decoded.error += "; it holds a merge's conflict marks from line " + std::to_string(line) +
                     ": merge the two sides into one mapping by hand";
  return decoded;
}

// Errors after which the file is read again: the name went between stat
// and open (ENOENT), another machine replaced the file under an NFS handle
// (ESTALE), or it changed while it was read (EAGAIN, set below).
bool readAgainAfter(int e) { return e == ENOENT || e == ESTALE || e == EAGAIN; }

// Opens the regular file at t.real, which stat found as st, into *fd;
// *again is set where reading again may succeed.
Result<> openToRead(const Target& t, struct stat& st, FileDescriptor* fd, bool* again) {
  const std::string notRegular = "read " + t.shown + ": not a regular file";
  // A FIFO, socket or device is refused unopened: opening one may wait or
  // act.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failure(notRegular);
  // O_NONBLOCK: should a FIFO take the file's place after the check above,
  // opening it does not wait for a writer. It changes nothing for a regular
  // file.
  *fd = FileDescriptor(
      systemCalls.open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd->isOpen()) {
    *again = readAgainAfter(errno);
    return failure(fileError("open", t.shown, errno));
  }
  if (systemCalls.fstat(fd->get(), &st) != 0) {
    *again = readAgainAfter(errno);
    return failure(fileError("read", t.shown, errno));
  }
  if (S_ISDIR(st.st_mode)) return failure(fileError("read", t.shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(notRegular);
  if (static_cast<unsigned long long>(st.st_size) > maxDataFileSize)
    return failure(fileError("read", t.shown, EFBIG));
  return success();
}

// Reads the whole regular file at t.real; *stamp gets what it read, *again
// is set where reading again may succeed.
Result<Stopwatches> readDataFileOnce(const Target& t, FileStamp* stamp, bool* again) {
  *stamp = {};
  struct stat st{};
  if (systemCalls.stat(t.real.c_str(), &st) != 0) {
    // No file (or no directory) is an empty mapping; any other failure
    // tells nothing of what the file holds.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return success(Stopwatches{});
    *again = e == ESTALE;
    return failure(fileError("read", t.shown, e));
  }
  FileDescriptor fd;
  if (Result<> opened = openToRead(t, st, &fd, again); !opened.ok()) return failure(opened.error);
  // Taken before the read and again after it: on a FUSE file system the
  // stamp is of the name, which another machine's rename can give a newer
  // file than the one open here, so the text read is taken to be the file
  // the stamp describes only when the two agree and the length matches.
  *stamp = stampOfOpen(fd.get());
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  if (int e = readAll(fd.get(), maxDataFileSize, &text)) {
    *again = readAgainAfter(e);
    return failure(fileError("read", t.shown, e));
  }
  if (!sameFile(*stamp, stampOfOpen(fd.get())) ||
      static_cast<unsigned long long>(stamp->size) != text.size()) {
    *again = true;
    return failure(fileError("read", t.shown, EAGAIN));
  }
  return decode(t.shown, text);
}

// How often a load reads again a file that changed while it was read (or
// whose side file changed while it was judged), and the pause between.
constexpr int readTries = 20;
constexpr Duration readPause = 5 * nanosPerMilli;

// readDataFileOnce, again where that may succeed; given up after readTries.
Result<Stopwatches> readDataFile(const Target& t, FileStamp* stamp) {
  Result<Stopwatches> read;
  for (int tries = 0; tries < readTries; ++tries) {
    bool again = false;
    read = readDataFileOnce(t, stamp, &again);
    if (!again) break;
    sleepFor(readPause);
  }
  return read;
}

// Whether the complete side file belongs to the file at t.real as it is
// now, by the content rule alone: a copy of the home, or a file system
// mounted again, gives the file another inode. A file that cannot be read
// tells nothing: false, with the errno in *unreadable. No file there, or
// one too large, is not the save's.
bool belongs(const Target& t, const SideFile& side, int* unreadable) {
  // Opened the way a load opens it: a FIFO does not make this wait.
  FileDescriptor fd(
      systemCalls.open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd.isOpen()) {
    if (errno != ENOENT && errno != ENOTDIR) *unreadable = errno;
    return false;
  }
  struct stat st{};
  if (systemCalls.fstat(fd.get(), &st) != 0) {
    *unreadable = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) return false;
  std::string now;
  if (int e = readAll(fd.get(), maxDataFileSize, &now)) {
    if (e != EFBIG) *unreadable = e;
    return false;
  }
  return cutShortWrite(now, side.before, side.text);
}

// The mapping before of a side file that belongs to the file, or nothing
// (torn, not a mapping, not the save's, or *unreadable: the errno where the
// data file could not be read to tell).
std::optional<Result<Stopwatches>> mappingBefore(const Target& t, const SideFile& side,
                                                 int* unreadable) {
  if (side.state != SideFile::State::complete) return std::nullopt;
  Result<Stopwatches> before = decode(t.shown, side.before);
  if (!before.ok() || !belongs(t, side, unreadable)) return std::nullopt;
  return before;
}

// Acts on the side file judged, side, under the lock: writes *before back
// into the file and then removes it, or, with before null, removes it as
// stale. Where flock stays on one machine this is done inside the turn to
// commit, which a save of another machine holds up to its commit, the
// side file's removal: inside it the side file is read again just before
// the write, and only the one judged (the same stamp) is acted on. false
// when it is gone or another: committed, or another save's.
Result<bool> settle(const Target& t, const SideFile& side, const std::string* before) {
  // The file system is asked here, where a side file is acted on, and not
  // by every load: one that finds none needs nothing of it.
  Target asked = t;
  asked.fs = fileSystemAt(parentDirectory(t.real));
  CommitTurn turn;
  if (Result<> taken = takeTurn(asked, &turn); !taken.ok()) return failure(taken.error);
  SideFile again = readSideFile(t.sideFile);
  if (again.state != side.state || !sameFile(again.stamp, side.stamp)) return success(false);
  if (before != nullptr) {
    if (Result<> back = writeBack(t, *before, 0); !back.ok()) return failure(back.error);
  }
  (void)removeSideFile(t.sideFile);
  return success(true);
}

// A load without the lock, a view's, while another command may be saving:
// nothing is written or removed. The mapping before of a side file that
// belongs is what loads. A side file that appears during the read belongs
// to a save in progress, whose write the read may have met half done; one
// that went again before the second look leaves the file changed since
// the read, which is then read again.
Result<Stopwatches> loadWithoutLock(const Target& t, FileStamp* stamp) {
  for (int tries = 0;; ++tries) {
    SideFile side = readSideFile(t.sideFile);
    if (side.state == SideFile::State::unreadable)
      return failure(sideFileError(t, "read", side.error));
    int unreadable = 0;
    std::optional<Result<Stopwatches>> judged = mappingBefore(t, side, &unreadable);
    if (unreadable != 0) return failure(fileError("read", t.shown, unreadable));
    if (judged.has_value()) {
      // One without the lock must not write over the half-written file.
      *stamp = stampAt(t.real);
      stamp->cannotChange =
          "lock " + t.shown + ": a save cut short is to be rolled back, which needs the lock";
      return std::move(*judged);
    }
    // No side file, or one that is not the file's (torn: a save may be
    // writing it now).
    Result<Stopwatches> read = readDataFile(t, stamp);
    SideFile appeared = readSideFile(t.sideFile);
    if (appeared.state == SideFile::State::unreadable)
      return failure(sideFileError(t, "read", appeared.error));
    std::optional<Result<Stopwatches>> before = mappingBefore(t, appeared, &unreadable);
    if (unreadable != 0) return failure(fileError("read", t.shown, unreadable));
    if (before.has_value()) {
      stamp->cannotChange = "lock " + t.shown + ": another command is saving it";
      return std::move(*before);
    }
    // A read that failed before it saw the file met no write.
    if (tries == readTries - 1 || (!read.ok() && !stamp->exists) ||
        sameFile(*stamp, stampAt(t.real)))
      return read;
    sleepFor(readPause);
  }
}

}  // namespace

bool cutShortWrite(std::string_view now, std::string_view before, std::string_view text) {
  if (now.size() > std::max(before.size(), text.size())) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    char c = now[i];
    char meant = i < text.size() ? text[i] : ' ';
    if (c != 0 && c != meant && (i >= before.size() || c != before[i])) return false;
  }
  return true;
}

Result<Stopwatches> loadData(const Target& t, bool locked, FileStamp* stamp) {
  if (!locked) return loadWithoutLock(t, stamp);
  // A few rounds: a side file that another machine's save committed or
  // made anew while it was judged is judged again.
  for (int round = 0; round < readTries; ++round) {
    SideFile side = readSideFile(t.sideFile);
    if (side.state == SideFile::State::none) return readDataFile(t, stamp);
    // A side file, or a data file, that cannot be read is kept, whatever
    // it is: removing it on the strength of a failed read could lose the
    // content before.
    if (side.state == SideFile::State::unreadable)
      return failure(sideFileError(t, "read", side.error));
    int unreadable = 0;
    std::optional<Result<Stopwatches>> before = mappingBefore(t, side, &unreadable);
    if (unreadable != 0) return failure(fileError("read", t.shown, unreadable));
    if (!before.has_value()) {
      // Stale only when the file reads back whole: one absent (a volume
      // not mounted yet), unreadable or not a mapping proves nothing, and
      // the side file stays for the load that finds the file again.
      Result<Stopwatches> read = readDataFile(t, stamp);
      if (!read.ok() || !stamp->exists) return read;
      Result<bool> removed = settle(t, side, nullptr);
      if (!removed.ok() || removed.value) return read;
      continue;
    }
    Result<bool> back = settle(t, side, &side.before);
    if (!back.ok()) {
      // Where that cannot be done (a read-only file system), the mapping
      // before is what loads, and a save fails saying why.
      *stamp = stampAt(t.real);
      stamp->cannotChange = back.error;
      return std::move(*before);
    }
    if (back.value) return readDataFile(t, stamp);
  }
  return failure(sideFileError(t, "read", EAGAIN));
}

}  // namespace store
