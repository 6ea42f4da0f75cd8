#include "store/save_steps.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>

#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/system_calls.h"

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace {

// A directory that does not take a new file here: no rights, a read-only
// file system, or no directory at all (a dangling link's).
bool refused(int e) { return refusesNewFiles(e) || e == ENOENT || e == ENOTDIR; }

bool refusedOrNoRoom(int e) { return refused(e) || noRoom(e); }

// answer where the errno is of the kind the row names; fail otherwise.
Answer answerIf(bool ofThatKind, Answer answer) { return ofThatKind ? answer : Answer::fail; }

}  // namespace

FileSystemKind fileSystemKindOf(const std::string& dir) {
  struct statfs fs{};
  if (systemCalls.statfs(dir.c_str(), &fs) != 0) return FileSystemKind::local;
  if (isSmbType(static_cast<unsigned long>(fs.f_type))) return FileSystemKind::overNetwork;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case 0x00C36400UL:  // Ceph
      return FileSystemKind::overNetwork;
    default: return FileSystemKind::local;
  }
}

Answer afterFailure(Step step, int e, FileSystemKind kind) {
  const bool lost = kind == FileSystemKind::overNetwork && replyMayBeLost(e);
  switch (step) {
    case Step::createNew: return answerIf(refusedOrNoRoom(e), Answer::writeInPlace);
    case Step::carryOwner:
    case Step::carryAttributes:
      return Answer::writeInPlace;  // the new file cannot be what the old one was
    case Step::carryMode: return Answer::fail;
    case Step::writeNew:
    case Step::syncNew:
    case Step::linkNew:
    case Step::closeNew: return answerIf(noRoom(e), Answer::writeInPlace);
    case Step::takeTurn: return answerIf(refusedOrNoRoom(e), Answer::goOnWithoutTurn);
    case Step::linkAsFile:
      if (e == EEXIST) return Answer::changedUnlessNewContent;
      if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK) return Answer::renameInstead;
      [[fallthrough]];
    case Step::renameNew:  // a mount point cannot be renamed over
      if (e == EBUSY || e == EXDEV) return Answer::writeInPlace;
      // A rename that the server carried out and is sent again (its reply
      // lost, and forgotten by a server that restarted) finds no new file.
      if (step == Step::renameNew && e == ENOENT && kind == FileSystemKind::overNetwork)
        return Answer::doneIfNewContent;
      return answerIf(lost, Answer::doneIfNewContent);
    case Step::syncDirectory: return answerIf(lost, Answer::doneIfNewContent);
    case Step::openInPlace:
    case Step::statInPlace:
    case Step::readInPlace: return Answer::fail;
    case Step::reserve: return answerIf(e == EOPNOTSUPP || e == ENOSYS, Answer::reserveByWriting);
    case Step::reserveByWriting: return Answer::fail;
    case Step::openSideFile:  // no rights or room, or the name is taken
      return answerIf(refusedOrNoRoom(e) || e == EEXIST || e == EISDIR, Answer::goOnUnprotected);
    case Step::writeSideFile: return answerIf(noRoom(e) || e == EFBIG, Answer::goOnUnprotected);
    case Step::syncSideFile: return answerIf(noRoom(e), Answer::goOnUnprotected);
    case Step::overwrite:
    case Step::truncateInPlace:
    case Step::syncInPlace:
    case Step::closeInPlace:
    case Step::removeSideFile: return Answer::rollBack;
  }
  return Answer::fail;  // not reached: every step has its arm
}

const char* operationOf(Step step) {
  switch (step) {
    case Step::createNew:
    case Step::openInPlace:
    case Step::openSideFile: return "open";
    case Step::statInPlace: return "stat";
    case Step::carryOwner: return "chown";
    case Step::carryMode: return "chmod";
    case Step::carryAttributes: return "setxattr";
    case Step::writeNew:
    case Step::writeSideFile:
    case Step::overwrite: return "write";
    case Step::readInPlace: return "read";
    case Step::linkNew:
    case Step::linkAsFile: return "link";
    case Step::takeTurn: return "lock";
    case Step::renameNew: return "rename";
    case Step::reserve:
    case Step::reserveByWriting: return "allocate";
    case Step::truncateInPlace: return "truncate";
    case Step::closeNew:
    case Step::closeInPlace: return "close";
    case Step::syncNew:
    case Step::syncDirectory:
    case Step::syncSideFile:
    case Step::syncInPlace: return "sync";
    case Step::removeSideFile: return "remove";
  }
  return "save";  // not reached
}

std::string stepError(const Target& t, Step step, int e) {
  if (step == Step::takeTurn && e == ETIMEDOUT)
    return "lock " + t.shown + ": other machines' commands held the turn to commit for 60 s";
  if (step == Step::openInPlace && e == ENOENT && t.real != t.shown)
    return "open " + t.shown + ": the directory of its link's target, " + parentDirectory(t.real) +
           ", does not exist";
  return fileError(operationOf(step), t.shown, e);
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

Outcome endAt(const Target& t, Step step, int e) {
  if (afterFailure(step, e, t.kind) == Answer::writeInPlace)
    return {Outcome::Kind::writeInPlace, ""};
  return {Outcome::Kind::failed, stepError(t, step, e)};
}
