#include "store/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "store/file_descriptor.h"
#include "store/system_calls.h"

namespace store {

FileStamp stampOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, {}};
}

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// AT_STATX_FORCE_SYNC makes a network file system ask its server, which
// also brings the length that a read is bounded by up to date. A local one
// answers at once.
FileStamp stampOfOpen(int fd) {
  struct statx sx{};
  if (systemCalls.statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    struct stat st{};
    return systemCalls.fstat(fd, &st) == 0 ? stampOf(st) : FileStamp{};
  }
  auto time = [](const statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  };
  return {true,
          makedev(sx.stx_dev_major, sx.stx_dev_minor),
          sx.stx_ino,
          static_cast<off_t>(sx.stx_size),
          time(sx.stx_mtime),
          time(sx.stx_ctime),
          {}};
}

// Closed before the step the check guards: a FUSE file system keeps a file
// renamed over while open under a hidden name of its own until it is
// closed.
FileStamp stampAt(const std::string& path) {
  FileDescriptor fd(
      systemCalls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (fd.isOpen()) return stampOfOpen(fd.get());
  struct stat st{};
  return systemCalls.stat(path.c_str(), &st) == 0 ? stampOf(st) : FileStamp{};
}

bool sameFileRenamed(const FileStamp& a, const FileStamp& b) {
  if (!a.exists || !b.exists) return a.exists == b.exists;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified);
}

bool sameFile(const FileStamp& a, const FileStamp& b) {
  return sameFileRenamed(a, b) && (!a.exists || sameTime(a.statusChanged, b.statusChanged));
}

}  // namespace store
