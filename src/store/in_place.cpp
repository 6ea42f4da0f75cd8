// Writing the data file in place, where its identity must stay: more than
// one hard link, a file we may not write, a bind mount (the rename fails
// with EBUSY or EXDEV), an owner or attribute a new file cannot be given, a
// directory that refuses new files, no room for a second copy.
//
//  a. The room is made certain before a byte changes: fallocate reserves
//     it, or, where the file system has none, the growth is written as
//     blanks past the old end (JSON allows blanks after the value, so the
//     file still holds the old mapping) and cut off again if that fails. On
//     a copy-on-write file system, where an overwrite needs new blocks, the
//     free space must hold the whole content. No room fails the save with
//     the file unchanged.
//  b. The side file (side_file.h), a rollback journal, gets the content the
//     file holds now, the new content and the file's inode, and is synced
//     with its directory.
//  c. The file is written from the start, padded with blanks up to its old
//     length where the new content is shorter (so that a kill before the
//     cut leaves a complete mapping), cut to its length, synced and closed.
//  d. The commit is the side file's removal, made durable (the directory
//     synced). A side file found removed already (a sync engine spread the
//     removal of its copy on another machine) is a commit done where the
//     file holds the new content. Until then the save is not done,
//     whatever the file shows: a later load under the lock that finds the
//     side file puts the content before back.
//  e. Any failure in c or d puts the content before back from memory,
//     synced, removes the side file and reports the error; should that fail
//     too, the side file stays, and the next command rolls back. Only while
//     the file holds what this save wrote: a file another command has
//     rolled back and changed since (its lock file removed, its turn
//     broken) is left as it is, and the error says so. A turn broken
//     before the commit undoes the write the same way, and the command
//     loads and saves again.
// Only where the side file cannot be made (the directory refuses it, or
// there is no room) is the write unprotected against a power loss; a failure
// after its first byte still writes the content before back.
//
// The states of an in-place save, and what holds in each:
//   opened     the file open (made, where there was none) and looked at; it
//              holds what it held. A failure fails the save (a file made
//              is removed).
//   reserved   the content before read, the room for the new content made
//              certain; the file holds the content before (and, where
//              fallocate is missing, blanks after it). A failure fails
//              the save, the blanks cut off.
//   journaled  the side file durable (or refused: unprotected); the check
//              that the file is the one loaded passed, inside the turn
//              where one is needed. Nothing of the file changed yet.
//   writing    from the first byte on: any failure puts the content before
//              back, and the side file goes once it has (else it stays,
//              for the next load under the lock).
//   committed  the side file's removal durable: the save is done.
#include "store/in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/file_system.h"
#include "store/load.h"
#include "store/side_file.h"
#include "store/system_calls.h"

namespace store {

namespace {

// Reserves the blocks for size bytes without changing the file's length, so
// that writing them afterwards cannot run out of space; 0 or errno. On a
// copy-on-write file system the free space must also hold all of them, with
// a margin for the file system's own blocks.
int reserve(int fd, size_t size) {
  int rc;
  while ((rc = systemCalls.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return errno;
  struct statvfs vfs{};
  // The file's own file system: a file mounted on its own (a bind mount) may
  // not be on its directory's.
  if (!fileSystemOfOpen(fd).copiesOnWrite || systemCalls.fstatvfs(fd, &vfs) != 0) return 0;
  unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return room >= size + (size_t{1} << 20) ? 0 : ENOSPC;
}

// Where fallocate is missing: makes the file size bytes long by writing
// blanks past its old end, *old, so that the in-place write needs no new
// block; the blanks join *old. Cut back to the old length if that fails.
int reserveByWriting(int fd, size_t size, std::string* old) {
  if (size <= old->size()) return 0;
  const std::string blanks(size - old->size(), ' ');
  int e = systemCalls.lseek(fd, static_cast<off_t>(old->size()), SEEK_SET) < 0
              ? errno
              : writeAll(fd, blanks);
  if (e == 0) e = errnoOf(systemCalls.fsync(fd));
  if (e == 0) {
    *old += blanks;
    return 0;
  }
  // Should the cut fail too, the blanks stay: the file still holds the old
  // mapping.
  (void)systemCalls.ftruncate(fd, static_cast<off_t>(old->size()));
  return e;
}

// A data file made by an in-place save, removed again unless kept: it holds
// nothing anyone had, so a failed save takes it away rather than leave it
// damaged.
class MadeInPlace {
 public:
  MadeInPlace(std::string file, FileDescriptor& fd) : file_(std::move(file)), fd_(fd) {}
  ~MadeInPlace() {
    if (file_.empty()) return;
    fd_.reset();  // closed first, as NewFile closes its file
    if (systemCalls.unlink(file_.c_str()) == 0) (void)syncDirectory(parentDirectory(file_));
  }
  MadeInPlace(const MadeInPlace&) = delete;
  MadeInPlace& operator=(const MadeInPlace&) = delete;
  void keep() { file_.clear(); }

 private:
  std::string file_;
  FileDescriptor& fd_;  // the file's, open while it is written
};

// How undoing this save's own write ended.
enum class Undone { done, leftToAnother, failed };

// Puts the content before back, only while the file holds what this save
// wrote (the content before, text, or a mix of them): another command may
// have rolled this save back and committed its own change since (a lock
// file removed while held, a turn broken). The side file, when one was
// made, goes once the content before is back, and only while it is still
// this save's.
Undone undo(const Target& t, const std::string& text, const std::string& before, ino_t inode,
            bool sideFileMade) {
  std::string now;
  if (readNow(t, &now) && !cutShortWrite(now, before, text)) return Undone::leftToAnother;
  if (!writeBack(t, before, inode).ok()) return Undone::failed;  // the side file stays
  if (!sideFileMade) return Undone::done;
  SideFile side = readSideFile(t.sideFile);
  if (side.state == SideFile::State::complete && side.text == text && side.before == before)
    (void)removeSideFile(t.sideFile);
  return Undone::done;
}

std::string leftToAnother(const Target& t) {
  return "; another command has changed " + t.shown + " since, which is left as it is";
}

// The end of an in-place write that failed at step with e: the content
// before goes back (see undo); the save fails with the step's error either
// way, saying so when another command's change was left in the file.
PathEnd rollBack(const Target& t, WriteStep step, int e, const std::string& text,
                 const std::string& before, ino_t inode, bool sideFileMade) {
  PathEnd failed = failedWith(stepError(t, step, e));
  if (undo(t, text, before, inode, sideFileMade) == Undone::leftToAnother)
    failed.error += leftToAnother(t);
  return failed;
}

// The file, opened for the in-place write (made, where there is none), and
// what the write needs to know of it.
struct InPlaceFile {
  FileDescriptor fd;
  bool created = false;  // made by this save: nothing to keep, so no side file
  struct stat st{};
};

// The end of the path where a step before the side file failed with e, or
// none where it goes on: the growth, with no fallocate here, written as
// blanks into *before instead.
std::optional<PathEnd> afterPrepareFailed(const Target& t, PrepareStep step, int e, int fd,
                                          size_t size, std::string* before) {
  switch (afterFailure(step, e)) {
    case PrepareAnswer::fail: return failedWith(stepError(t, step, e));
    case PrepareAnswer::reserveByWriting:
      if (int grown = reserveByWriting(fd, size, before))
        return afterPrepareFailed(t, PrepareStep::reserveByWriting, grown, fd, size, before);
      return std::nullopt;
  }
  return failedWith(stepError(t, step, e));  // not reached
}

// Opens (or makes) the file and looks at it; the end of the path, when it
// ends here.
std::optional<PathEnd> openInPlace(const Target& t, InPlaceFile* f) {
  f->fd = FileDescriptor(
      systemCalls.open(t.real.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!f->fd.isOpen() && errno == ENOENT) {
    f->fd = FileDescriptor(
        systemCalls.open(t.real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644));
    f->created = f->fd.isOpen();
  }
  if (!f->fd.isOpen()) return afterPrepareFailed(t, PrepareStep::open, errno, -1, 0, nullptr);
  if (systemCalls.fstat(f->fd.get(), &f->st) != 0)
    return afterPrepareFailed(t, PrepareStep::stat, errno, -1, 0, nullptr);
  if (!S_ISREG(f->st.st_mode)) return failedWith("open " + t.shown + ": not a regular file");
  return std::nullopt;
}

// Reads the content before into *before and makes certain of the room for
// text; the end of the path, when it ends here.
std::optional<PathEnd> readAndReserve(const Target& t, int fd, const std::string& text,
                                      std::string* before) {
  if (int e = readAll(fd, maxDataFileSize, before))
    return afterPrepareFailed(t, PrepareStep::read, e, fd, text.size(), before);
  if (int e = reserve(fd, text.size()))
    return afterPrepareFailed(t, PrepareStep::reserve, e, fd, text.size(), before);
  return std::nullopt;
}

// The write over the file and the commit; from its first byte on, a failure
// puts the content before back.
PathEnd writeAndCommit(const Target& t, InPlaceFile& f, const std::string& text,
                       const std::string& before, bool sideFileMade) {
  const auto fail = [&](WriteStep step, int e) {
    f.fd.reset();
    if (f.created) return failedWith(stepError(t, step, e));  // removed
    std::string now;
    switch (afterFailure(step, e)) {
      case WriteAnswer::doneIfNewContent:
        if (readNow(t, &now) && now == text) {
          (void)syncDirectory(parentDirectory(t.sideFile));
          return PathEnd{};
        }
        [[fallthrough]];
      case WriteAnswer::rollBack:
        return rollBack(t, step, e, text, before, f.st.st_ino, sideFileMade);
    }
    return failedWith(stepError(t, step, e));  // not reached
  };
  const int fd = f.fd.get();
  if (int e = overwrite(fd, text, before.size())) return fail(WriteStep::overwrite, e);
  if (int e = errnoOf(systemCalls.ftruncate(fd, static_cast<off_t>(text.size()))))
    return fail(WriteStep::truncate, e);
  if (int e = errnoOf(systemCalls.fsync(fd))) return fail(WriteStep::sync, e);
  if (int e = f.fd.close()) return fail(WriteStep::close, e);
  if (sideFileMade) {
    // A turn broken meanwhile (this command taken for stopped): another
    // machine may roll this save back, so it is undone here too and made
    // again after a new load, as for a file changed since its load.
    if (commitTurnLost()) {
      const Undone undone = undo(t, text, before, f.st.st_ino, true);
      if (undone == Undone::done) return changedSinceLoad();
      PathEnd failed =
          failedWith("lock " + t.shown + ": the turn to commit was lost before the commit");
      if (undone == Undone::leftToAnother) failed.error += leftToAnother(t);
      return failed;
    }
    if (int e = removeSideFile(t.sideFile)) return fail(WriteStep::removeSideFile, e);
  }
  return {};
}

// Makes the side file of the file f, holding before and text; whether it
// was made, or the end of the path where its failure ends it.
std::optional<PathEnd> makeSideFile(const Target& t, const InPlaceFile& f, const std::string& text,
                                    const std::string& before, bool* made) {
  SideFilePart part{};
  const int e = writeSideFile(t.sideFile, {f.st.st_dev, f.st.st_ino}, text, before, &part);
  *made = e == 0;
  if (e == 0) return std::nullopt;
  switch (afterFailure(part, e)) {
    case SideFileAnswer::goOnUnprotected: return std::nullopt;
    case SideFileAnswer::fail: return failedWith(stepError(t, part, e));
  }
  return failedWith(stepError(t, part, e));  // not reached
}

}  // namespace

PathEnd saveInPlace(const Target& t, const std::string& text, const FileStamp* loaded) {
  InPlaceFile f;
  std::optional<PathEnd> end = openInPlace(t, &f);
  MadeInPlace made(f.created ? t.real : "", f.fd);
  if (end.has_value()) return *end;
  CommitTurn turn;
  if (Result<> taken = takeTurn(t, &turn); !taken.ok()) return failedWith(taken.error);
  if (changedSince(loaded, f.created ? FileStamp{} : stampOfOpen(f.fd.get())))
    return changedSinceLoad();
  std::string before;
  end = readAndReserve(t, f.fd.get(), text, &before);
  if (end.has_value()) return *end;
  bool sideFileMade = false;
  if (!f.created) end = makeSideFile(t, f, text, before, &sideFileMade);
  if (end.has_value()) return *end;
  if (commitTurnLost()) {  // another machine may have committed since the check
    if (sideFileMade) (void)removeSideFile(t.sideFile);
    return changedSinceLoad();
  }
  PathEnd written = writeAndCommit(t, f, text, before, sideFileMade);
  if (written.kind != PathEnd::Kind::saved) return written;
  made.keep();
  if (f.created) (void)syncDirectory(parentDirectory(t.real));
  return written;
}

}  // namespace store
