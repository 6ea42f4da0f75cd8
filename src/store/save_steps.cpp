#include "store/save_steps.h"

#include <fcntl.h>

#include <cerrno>

#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/system_calls.h"

namespace store {

namespace {

// A directory that does not take a new file here: no rights, a read-only
// file system, or no directory at all (a dangling link's).
bool refused(int e) { return refusesNewFiles(e) || e == ENOENT || e == ENOTDIR; }

bool refusedOrNoRoom(int e) { return refused(e) || noRoom(e); }

// answer where the errno is of the kind the row names; fail otherwise.
template <typename Answer>
Answer answerIf(bool ofThatKind, Answer answer) {
  return ofThatKind ? answer : Answer::fail;
}

}  // namespace

// The tables. Each family's rows are in the order its path takes the
// steps, and each row is an arm of a switch without a default, so that a
// step added to a family does not build until its row is written.

NewFileAnswer afterFailure(NewFileStep step, int e) {
  switch (step) {
    case NewFileStep::create: return answerIf(refusedOrNoRoom(e), NewFileAnswer::writeInPlace);
    case NewFileStep::carryOwner:
    case NewFileStep::carryAttributes:
      return NewFileAnswer::writeInPlace;  // the new file cannot be what the old one was
    case NewFileStep::carryMode: return NewFileAnswer::fail;
    case NewFileStep::write:
    case NewFileStep::sync:
    case NewFileStep::link:
    case NewFileStep::close: return answerIf(noRoom(e), NewFileAnswer::writeInPlace);
  }
  return NewFileAnswer::fail;  // not reached: every step has its arm
}

TurnAnswer afterFailure(TurnStep step, int e) {
  switch (step) {
    case TurnStep::take: return answerIf(refusedOrNoRoom(e), TurnAnswer::goOnWithoutTurn);
  }
  return TurnAnswer::fail;  // not reached
}

CommitAnswer afterFailure(CommitStep step, int e, const FileSystem& fs) {
  const bool lost = fs.overNetwork && replyMayBeLost(e);
  switch (step) {
    case CommitStep::exchange:
      // A kernel or file system that swaps no names; or no file to swap
      // with: another program removed it to put its own there.
      if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return CommitAnswer::renameInstead;
      if (e == ENOENT) return CommitAnswer::changedSinceLoad;
      if (e == EBUSY || e == EXDEV) return CommitAnswer::writeInPlace;
      return answerIf(lost, CommitAnswer::doneIfNewContent);
    case CommitStep::linkAsFile:
      if (e == EEXIST) return CommitAnswer::changedUnlessNewContent;
      if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK)
        return CommitAnswer::renameInstead;
      [[fallthrough]];
    case CommitStep::rename:  // a mount point cannot be renamed over
      if (e == EBUSY || e == EXDEV) return CommitAnswer::writeInPlace;
      // A rename that the server carried out and is sent again (its reply
      // lost, and forgotten by a server that restarted) finds no new file.
      if (step == CommitStep::rename && e == ENOENT && fs.overNetwork)
        return CommitAnswer::doneIfNewContent;
      return answerIf(lost, CommitAnswer::doneIfNewContent);
    case CommitStep::syncDirectory:  // after the rename: the file holds the new content
      return lost ? CommitAnswer::doneIfNewContent : CommitAnswer::failHoldingNewContent;
  }
  return CommitAnswer::fail;  // not reached
}

PrepareAnswer afterFailure(PrepareStep step, int e) {
  switch (step) {
    case PrepareStep::open:
    case PrepareStep::stat:
    case PrepareStep::read: return PrepareAnswer::fail;
    case PrepareStep::reserve:
      return answerIf(e == EOPNOTSUPP || e == ENOSYS, PrepareAnswer::reserveByWriting);
    case PrepareStep::reserveByWriting: return PrepareAnswer::fail;
  }
  return PrepareAnswer::fail;  // not reached
}

SideFileAnswer afterFailure(SideFilePart part, int e) {
  switch (part) {
    case SideFilePart::open:  // no rights or room, or the name is taken
      return answerIf(refusedOrNoRoom(e) || e == EEXIST || e == EISDIR,
                      SideFileAnswer::goOnUnprotected);
    case SideFilePart::write:
      return answerIf(noRoom(e) || e == EFBIG, SideFileAnswer::goOnUnprotected);
    case SideFilePart::sync: return answerIf(noRoom(e), SideFileAnswer::goOnUnprotected);
  }
  return SideFileAnswer::fail;  // not reached
}

WriteAnswer afterFailure(WriteStep step, int e) {
  switch (step) {
    case WriteStep::overwrite:
    case WriteStep::truncate:
    case WriteStep::sync:
    case WriteStep::close: return WriteAnswer::rollBack;
    case WriteStep::removeSideFile:
      return e == ENOENT ? WriteAnswer::doneIfNewContent : WriteAnswer::rollBack;
  }
  return WriteAnswer::rollBack;  // not reached
}

// The messages: each step's operation, and the messages a family says
// otherwise.

std::string stepError(const Target& t, NewFileStep step, int e) {
  const char* op = "save";
  switch (step) {
    case NewFileStep::create: op = "open"; break;
    case NewFileStep::carryOwner: op = "chown"; break;
    case NewFileStep::carryMode: op = "chmod"; break;
    case NewFileStep::carryAttributes: op = "setxattr"; break;
    case NewFileStep::write: op = "write"; break;
    case NewFileStep::sync: op = "sync"; break;
    case NewFileStep::link: op = "link"; break;
    case NewFileStep::close: op = "close"; break;
  }
  return fileError(op, t.shown, e);
}

std::string stepError(const Target& t, TurnStep step, int e) {
  switch (step) {
    case TurnStep::take:
      if (e == ETIMEDOUT)
        return "lock " + t.shown + ": other machines' commands held the turn to commit for 60 s";
      return fileError("lock", t.shown, e);
  }
  return fileError("lock", t.shown, e);  // not reached
}

std::string stepError(const Target& t, CommitStep step, int e) {
  switch (step) {
    case CommitStep::rename:
    case CommitStep::exchange: return fileError("rename", t.shown, e);
    case CommitStep::linkAsFile: return fileError("link", t.shown, e);
    case CommitStep::syncDirectory: return fileError("sync", t.shown, e);
  }
  return fileError("save", t.shown, e);  // not reached
}

std::string stepError(const Target& t, PrepareStep step, int e) {
  switch (step) {
    case PrepareStep::open:
      if (e == ENOENT && t.real != t.shown)
        return "open " + t.shown + ": the directory of its link's target, " +
               parentDirectory(t.real) + ", does not exist";
      return fileError("open", t.shown, e);
    case PrepareStep::stat: return fileError("stat", t.shown, e);
    case PrepareStep::read: return fileError("read", t.shown, e);
    case PrepareStep::reserve:
    case PrepareStep::reserveByWriting: return fileError("allocate", t.shown, e);
  }
  return fileError("save", t.shown, e);  // not reached
}

std::string sideFileError(const Target& t, const char* op, int e) {
  return fileError(op, t.shown + " (its side file " + t.sideFile + ")", e);
}

std::string stepError(const Target& t, SideFilePart part, int e) {
  switch (part) {
    case SideFilePart::open: return sideFileError(t, "open", e);
    case SideFilePart::write: return sideFileError(t, "write", e);
    case SideFilePart::sync: return sideFileError(t, "sync", e);
  }
  return sideFileError(t, "save", e);  // not reached
}

std::string stepError(const Target& t, WriteStep step, int e) {
  switch (step) {
    case WriteStep::overwrite: return fileError("write", t.shown, e);
    case WriteStep::truncate: return fileError("truncate", t.shown, e);
    case WriteStep::sync: return fileError("sync", t.shown, e);
    case WriteStep::close: return fileError("close", t.shown, e);
    case WriteStep::removeSideFile: return sideFileError(t, "remove", e);
  }
  return fileError("save", t.shown, e);  // not reached
}

Result<> takeTurn(const Target& t, CommitTurn* turn) {
  const int e = turn->take(t.real, t.fs);
  if (e == 0) return success();
  switch (afterFailure(TurnStep::take, e)) {
    case TurnAnswer::goOnWithoutTurn: return success();
    case TurnAnswer::fail: return failure(stepError(t, TurnStep::take, e));
  }
  return failure(stepError(t, TurnStep::take, e));  // not reached
}

bool changedSince(const FileStamp* loaded, const FileStamp& now) {
  return loaded != nullptr && !sameFile(*loaded, now);
}

namespace {

bool isRegular(int fd, ino_t inode = 0) {
  struct stat st{};
  return systemCalls.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         (inode == 0 || st.st_ino == inode);
}

}  // namespace

bool readNow(const Target& t, std::string* now) {
  FileDescriptor fd(
      systemCalls.open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  return fd.isOpen() && isRegular(fd.get()) && readAll(fd.get(), maxDataFileSize, now) == 0;
}

int overwrite(int fd, const std::string& text, size_t length) {
  if (systemCalls.lseek(fd, 0, SEEK_SET) < 0) return errno;
  if (text.size() >= length) return writeAll(fd, text);
  std::string padded = text;
  padded.append(length - text.size(), ' ');
  return writeAll(fd, padded);
}

Result<> writeBack(const Target& t, const std::string& before, ino_t inode) {
  FileDescriptor fd(
      systemCalls.open(t.real.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd.isOpen()) return failure(fileError("open", t.shown, errno));
  struct stat st{};
  if (systemCalls.fstat(fd.get(), &st) != 0) return failure(fileError("stat", t.shown, errno));
  if (!S_ISREG(st.st_mode) || (inode != 0 && st.st_ino != inode))
    return failure("open " + t.shown + ": not the file its save was writing");
  if (int e = overwrite(fd.get(), before, static_cast<size_t>(st.st_size)))
    return failure(fileError("write", t.shown, e));
  if (systemCalls.ftruncate(fd.get(), static_cast<off_t>(before.size())) != 0)
    return failure(fileError("truncate", t.shown, errno));
  if (systemCalls.fsync(fd.get()) != 0) return failure(fileError("sync", t.shown, errno));
  if (int e = fd.close()) return failure(fileError("close", t.shown, e));
  return success();
}

}  // namespace store
