// Loading and saving the data file: which path a save takes, and the rules
// every path keeps.
//
// The rules. A save must never lose the data file, whatever fails, and
// whenever the process is killed or the power goes; it changes no file it
// did not make.
//
//  1. The whole mapping is encoded first: an instant that cannot be written
//     fails the save before any file is touched.
//  2. Commands that change the file hold the store's lock (lock.h) from
//     their load to their save: the flock, or where flock is refused or
//     cannot be trusted (SMB) the turn to commit. A command that could not
//     have either changes nothing and says so.
//  3. Where each file lives. The path a user named (the data file's path,
//     Location::dataFile) may be a symbolic link (links of the account or of root only,
//     link_target.h); it is followed, the file it ends at is the data file,
//     and the link itself is never touched (a dangling link's file is
//     created there). Beside the path a user named, in its directory: the
//     lock file (NAME.lock) and the side file (NAME.journal). Beside the
//     data file, in the link target's directory: the new files of a
//     replacing save (NAME.new-*) and the turn to commit (NAME.commit),
//     since a rename stays within one directory and the turn must be seen
//     by every machine that renames there.
//  4. Replacing (replace.cpp), for a regular file with one link that we may
//     write, or none yet: a complete new file renamed over it. A crash
//     leaves the old file or the new one; a failure before the rename
//     leaves the old one.
//  5. Writing in place (in_place.cpp), where the file's identity must
//     stay: the room made certain, the content before and the new content
//     in the side file, a rollback journal, then the file written; the
//     save is done when the side file's removal is durable, and any
//     failure before that puts the content before back.
//  6. A side file serves only its own save (load.cpp): bound by its place
//     and by content, not by inode numbers, which a copy of the home or a
//     FUSE file system mounted again changes, it is applied while the data
//     file holds what the save can have left, by writing the content
//     before back, under the lock and, where flock stays on one machine,
//     inside the turn to commit, only while it is still the side file
//     judged; otherwise stale. A save's own rollback from memory writes
//     back only while the file holds what that save wrote.
//  7. What a crash may leave of the program's own, the named new files
//     last changed longer ago than the lock's bound (leftovers.h), and a
//     side file that the data file, read back whole as a mapping, proves
//     stale, is removed by the next save or load under the lock; a side
//     file is never removed while the data file is absent, unreadable or
//     not a mapping. The lock file stays. No other file is removed or
//     changed. Another machine's clock never ages a file: a server's times
//     are compared with the server's now.
//  8. Every error names the data file's path, whichever file the failing
//     call was on: that path is the one a user can act on. Where the call
//     was on the side file, the side file's path follows it.
//  9. Just before it commits (the rename, or the in-place write), a save
//     checks that the file is still the one its load read (device, inode,
//     size, modification and change times), as the lock does not order the
//     commands of several machines on a shared file system. A file changed
//     meanwhile is not written: the command loads and changes it again.
//     Where flock stays on one machine (FUSE), the check and the commit are
//     made inside the turn to commit (commit_turn.h), so that no other
//     machine commits between them; a turn lost meanwhile (broken by a
//     waiter that took this command for stopped) counts as the file
//     changed, looked at last before the commit.
// 10. Where a reply can be lost (a network or user-space file system, by
//     statfs: file_system.h), a rename or directory sync that fails with an error leaving
//     open whether it took effect is looked into: a file holding the new
//     content is a save done. So is a rename there that finds no new file
//     (ENOENT): sent again after a reply was lost, to a server that
//     restarted and forgot it had carried it out. On a local disk an error
//     is the device's and stands.
// 11. Where machines share the directory, a data file found absent may be
//     there after all: an NFS client renames a file still open on its
//     machine aside before it renames the new one over the name, and
//     another machine looking in between finds no file, and may keep
//     finding none for as long as it trusts what it cached. So a save that
//     finds no file commits with a link, which a file that has the name on
//     the server refuses (EEXIST: changed since its load), where a rename
//     would replace it; where links are refused, with a rename. A command
//     that would answer from the absence loads again inside the turn to
//     commit (holdCommitTurn), which every save there holds from its check
//     to the end of its commit.
// 12. A sync engine or a version control checkout replaces a file by
//     removing it and then renaming or writing its own in its place, and
//     leaves the name empty for a moment (about a millisecond). A data
//     file found absent while a lock file made before this command is
//     there (so a save has been here) is looked for again a few times,
//     for some 30 ms in all, before anything is answered from the absence.
//     A replacing save where names can be swapped (file_system.h) swaps
//     the new file in and looks at what came out: another program's file
//     put there since the check goes back, and the command makes its
//     change again on it. A side file found removed at its commit (the
//     engine spread another machine's removal of its copy) is a commit done
//     where the file holds the new content (in_place.cpp). The engines'
//     conflict copies beside the file are read once a command's change is
//     done, and never written (conflict_copies.h).
//
// Which failure of which step fails the save, gives way to writing in
// place, or lets it go on is decided in the tables of save_steps.h, one per
// family of steps. What the helpers absorb themselves, below any step:
// NewFile::create takes a named file where O_TMPFILE is missing
// (EOPNOTSUPP, EISDIR, EINVAL) and another name on EEXIST; NewFile::link
// goes through /proc where linkat needs a right we lack (ENOENT), and takes
// another name on EEXIST; carryAttributes finds nothing to carry where a
// file system has no attributes (ENOTSUP, ENOSYS) and nothing to take away
// where there is none (ENODATA); syncDirectory counts a directory that
// cannot be synced (EINVAL) as synced; openOwnFile reads a link or a FIFO
// at the side file's name (ELOOP, ENXIO) as the name being taken (EEXIST).
#include "store/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "store/file_io.h"
#include "store/file_system.h"
#include "store/in_place.h"
#include "store/json.h"
#include "store/leftovers.h"
#include "store/link_target.h"
#include "store/load.h"
#include "store/replace.h"
#include "store/save_steps.h"
#include "store/side_file.h"
#include "store/system_calls.h"

namespace store {

namespace {

// The longest pause between the looks again for a data file found absent
// (rule 12); they double from 1 ms up to it.
constexpr Duration absentLookAgainPause = 16 * nanosPerMilli;

// The data file at path as the store sees it (rule 3). Its file system,
// which only a save reads, is asked with asked.
Result<Target> targetOf(const std::string& path, bool asked) {
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  Target t{path, std::move(file.value), sideFilePath(path), {}};
  if (asked) t.fs = fileSystemAt(parentDirectory(t.real));
  return success(std::move(t));
}

// Whether a save must keep the file's identity, so that replacing is not
// even tried: more links, a file we may not write (one made read-only keeps
// being refused) and anything but a regular file. st is the file's, when
// exists.
bool mustWriteInPlace(const std::string& file, bool exists, const struct stat& st) {
  if (!exists) return errno != ENOENT;
  return !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
         systemCalls.faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0;
}

}  // namespace

Result<Stopwatches> loadStopwatches(const std::string& path, const StoreLock& lock,
                                    FileStamp* stamp) {
  FileStamp unused;
  // Running out of memory is the one failure that comes as an exception;
  // it is reported like any other failed load.
  try {
    Result<Target> t = targetOf(path, false);
    if (!t.ok()) return failure(t.error);
    FileStamp* seen = stamp != nullptr ? stamp : &unused;
    Result<Stopwatches> loaded = loadData(t.value, lock.held(), seen);
    // Rule 12: a data file absent beside a lock file that was there before
    // is looked for again, briefly.
    for (Duration pause = nanosPerMilli;
         loaded.ok() && !seen->exists && lock.foundLockFile() && pause <= absentLookAgainPause;
         pause *= 2) {
      sleepFor(pause);
      loaded = loadData(t.value, lock.held(), seen);
    }
    return loaded;
  } catch (const std::bad_alloc&) {
    return failure(fileError("read", path, ENOMEM));
  }
}

Result<Saved> saveStopwatches(const std::string& path, const StoreLock& lock,
                              const Stopwatches& stopwatches, const FileStamp* loaded) {
  if (!lock.error.empty()) return failure(lock.error);
  if (loaded != nullptr && !loaded->cannotChange.empty()) return failure(loaded->cannotChange);
  Result<std::string> encoded = encodeStopwatches(stopwatches);
  if (!encoded.ok()) return failure(encoded.error);
  Result<Target> target = targetOf(path, true);
  if (!target.ok()) return failure(target.error);
  const Target& t = target.value;
  if (lock.held()) removeLeftovers(t.real, t.fs);

  struct stat st{};
  bool exists = systemCalls.lstat(t.real.c_str(), &st) == 0;
  std::optional<PathEnd> replaced;
  if (!mustWriteInPlace(t.real, exists, st))
    replaced = replaceFile(t, encoded.value, exists ? &st : nullptr, loaded);
  const PathEnd end = replaced.has_value() ? *replaced : saveInPlace(t, encoded.value, loaded);
  switch (end.kind) {
    case PathEnd::Kind::saved: return success(Saved::done);
    case PathEnd::Kind::changedSinceLoad: return success(Saved::fileChanged);
    case PathEnd::Kind::failed: return failure(end.error);
  }
  return failure(end.error);  // not reached
}

Result<> holdCommitTurn(const std::string& path, CommitTurn* turn) {
  Result<Target> t = targetOf(path, true);
  if (!t.ok()) return failure(t.error);
  return takeTurn(t.value, turn);
}

}  // namespace store
