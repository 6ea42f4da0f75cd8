#include "store/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "instant.h"
#include "store/file_descriptor.h"
#include "store/json.h"
#include "store/location.h"

namespace {

// Larger data files are refused rather than read: a real one holds about
// 50 bytes an entry.
constexpr off_t maxDataFileSize = off_t{1} << 30;

// How long a changing command waits for another one's lock before it goes
// on without it.
constexpr Duration lockWait = 3 * nanosPerSecond;

// Every message names the data file, the one path a user can act on, even
// where the call that failed was on a file beside it.
std::string failure(const char* op, int errnum) {
  return std::string(op) + " " + configPath + ": " + errorText(errnum);
}

// Failures that mean there is no room for a second copy of the file, where
// an in-place write with its space reserved first may still succeed.
bool noRoom(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

// Writes all of text to fd from its current offset; 0 or the errno.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reserves the blocks for size bytes without changing the file's length, so
// that writing them afterwards cannot run out of space. A file system that
// cannot reserve leaves that to the write, as a plain write would.
int reserve(int fd, size_t size) {
  int rc;
  while ((rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
         errno == EINTR) {
  }
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return errno;
}

// Writes over the data file itself, keeping its identity, links and owner.
// The space is reserved first, and the file is cut to the new length only
// after the new text is in: every failure the system reports in advance
// leaves the old content byte for byte. Only an I/O error or a kill in the
// middle of the write can leave it damaged.
Result<> writeInPlace(const std::string& text) {
  bool created = false;
  FileDescriptor fd(open(configPath.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.isOpen() && errno == ENOENT) {
    fd = FileDescriptor(open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = fd.isOpen();
  }
  if (!fd.isOpen()) return {failure("open", errno)};
  std::string error;
  if (int e = reserve(fd.get(), text.size())) error = failure("allocate", e);
  if (error.empty())
    if (int e = writeAll(fd.get(), text)) error = failure("write", e);
  if (error.empty() && ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    error = failure("truncate", errno);
  if (error.empty() && fsync(fd.get()) != 0) error = failure("sync", errno);
  if (int e = fd.close(); e != 0 && error.empty()) error = failure("close", e);
  // A file this save made holds nothing anyone had: take it away again
  // rather than leave a damaged one behind.
  if (!error.empty() && created) unlink(configPath.c_str());
  return {error};
}

// A name beside the data file that no file has, for the new file: the
// process and a clock reading make it unique per save.
std::string freshName() {
  static unsigned attempt = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return configPath + ".new-" + std::to_string(getpid()) + "-" + std::to_string(ts.tv_nsec) + "-" +
         std::to_string(attempt++);
}

// The file that will replace the data file. Made without a name (O_TMPFILE)
// where the file system allows, so that a save killed before it is complete
// leaves nothing behind; elsewhere under a fresh name of its own.
struct NewFile {
  FileDescriptor fd;
  std::string name;  // empty while it has none
  int error = 0;     // errno of a failed creation
};

NewFile createNewFile(mode_t mode) {
  NewFile f;
  f.fd = FileDescriptor(
      open(parentDirectory(configPath).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (f.fd.isOpen()) return f;
  // EISDIR or EINVAL: a kernel without O_TMPFILE.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    f.error = errno;
    return f;
  }
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = freshName();
    f.fd = FileDescriptor(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.fd.isOpen()) {
      f.name = std::move(name);
      return f;
    }
    if (errno != EEXIST) break;
  }
  f.error = errno;
  return f;
}

// Gives an unnamed new file a fresh name beside the data file; 0 or the
// errno. This and the rename that follows are the only moment in which a
// killed save leaves a file behind.
int nameNewFile(NewFile& f) {
  if (!f.name.empty()) return 0;
  std::string procPath = "/proc/self/fd/" + std::to_string(f.fd.get());
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = freshName();
    // The first form needs CAP_DAC_READ_SEARCH and fails with ENOENT
    // without it; the second needs /proc.
    int rc = linkat(f.fd.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno == ENOENT)
      rc = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) {
      f.name = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Gives the new file the data file's owner, group and permission bits
// (existing is null for a new data file, which keeps what creation gave
// it). False when they cannot be carried over: the data file is then to be
// written in place.
bool carryIdentity(int fd, const struct stat* existing, std::string* error) {
  if (existing == nullptr) return true;
  struct stat made {};
  if (fstat(fd, &made) != 0) return false;
  if ((made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) &&
      fchown(fd, existing->st_uid, existing->st_gid) != 0)
    return false;
  // After the owner, as a change of owner may clear set-id bits.
  if (fchmod(fd, existing->st_mode & 07777) != 0) *error = failure("chmod", errno);
  return true;
}

// How a replacing save ended: saved (or failed with error), or the data
// file is to be written in place instead.
struct Replaced {
  bool inPlace = false;
  std::string error;
};

Replaced inPlace() { return {true, ""}; }

// A failed step of a replacing save: the call and its errno.
struct Failed {
  const char* op = "";
  int errnum = 0;
};

// Writes text to the new file, syncs it, names it and renames it over the
// data file. Between the name and the rename a killed save leaves a
// complete new file behind; nowhere else.
Failed commit(NewFile& f, const std::string& text) {
  if (int e = writeAll(f.fd.get(), text)) return {"write", e};
  if (fsync(f.fd.get()) != 0) return {"sync", errno};
  if (int e = nameNewFile(f)) return {"link", e};
  if (rename(f.name.c_str(), configPath.c_str()) != 0) return {"rename", errno};
  return {};
}

// Writes text to a new file beside the data file and renames it over the
// data file, then syncs the directory: a failed or killed save leaves the
// old content whole. Where the directory refuses a new file, there is no
// room for a second copy, the new file cannot carry the old one's owner, or
// the data file cannot be replaced (a mount point), it says to write in
// place instead.
Replaced replaceWhole(const std::string& text, const struct stat* existing) {
  NewFile f = createNewFile(existing ? existing->st_mode & 07777 : 0644);
  if (!f.fd.isOpen()) {
    int e = f.error;
    bool refused = e == EACCES || e == EPERM || e == EROFS || e == ENOENT || e == ENOTDIR;
    if (refused || noRoom(e)) return inPlace();
    return {false, failure("open", e)};
  }
  // Until the rename a failure takes the new file away again.
  auto discard = [&f] {
    if (!f.name.empty()) unlink(f.name.c_str());
  };
  std::string error;
  if (!carryIdentity(f.fd.get(), existing, &error)) {
    discard();
    return inPlace();
  }
  if (!error.empty()) {
    discard();
    return {false, error};
  }
  if (Failed failed = commit(f, text); failed.errnum != 0) {
    discard();
    bool cannotReplace = std::string_view(failed.op) == "rename" &&
                         (failed.errnum == EBUSY || failed.errnum == EXDEV);
    if (cannotReplace || noRoom(failed.errnum)) return inPlace();
    return {false, failure(failed.op, failed.errnum)};
  }
  // The new content is in place and synced; a failure to close or to sync
  // the directory is reported all the same.
  if (int e = f.fd.close()) return {false, failure("close", e)};
  FileDescriptor dir(open(parentDirectory(configPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems cannot sync a directory (EINVAL).
  if (dir.isOpen() && fsync(dir.get()) != 0 && errno != EINVAL)
    return {false, failure("sync", errno)};
  return {};
}

// Reads the whole regular file on fd, of the size fstat gave.
Result<Stopwatches> readAndDecode(int fd, off_t size) {
  Result<Stopwatches> result;
  std::string text;
  text.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = failure("read", errno);
      return result;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(maxDataFileSize)) {
      result.error = failure("read", EFBIG);
      return result;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return decodeStopwatches(text);
}

}  // namespace

Result<Stopwatches> loadStopwatches() {
  Result<Stopwatches> result;
  struct stat st {};
  if (stat(configPath.c_str(), &st) != 0) return result;
  const std::string notRegular = "read " + configPath + ": not a regular file";
  // A FIFO, socket or device is refused unopened: opening one may wait or
  // act.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result.error = notRegular;
    return result;
  }

  // O_NONBLOCK: should a FIFO take the file's place after the check above,
  // opening it does not wait for a writer. It changes nothing for a regular
  // file.
  FileDescriptor fd(open(configPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.isOpen()) {
    result.error = failure("open", errno);
    return result;
  }
  if (fstat(fd.get(), &st) != 0) {
    result.error = failure("read", errno);
  } else if (S_ISDIR(st.st_mode)) {
    result.error = failure("read", EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    result.error = notRegular;
  } else if (st.st_size > maxDataFileSize) {
    result.error = failure("read", EFBIG);
  }
  if (!result.error.empty()) return result;
  // Running out of memory is the one failure that comes as an exception;
  // it is reported like any other failed load.
  try {
    return readAndDecode(fd.get(), st.st_size);
  } catch (const std::bad_alloc&) {
    return {{}, failure("read", ENOMEM)};
  }
}

Result<> saveStopwatches(const Stopwatches& stopwatches) {
  Result<std::string> encoded = encodeStopwatches(stopwatches);
  if (!encoded.ok()) return {encoded.error};

  // A symbolic link, a file with other links, a file we may not write (one
  // made read-only keeps being refused) and anything but a regular file are
  // written in place.
  struct stat st {};
  bool exists = lstat(configPath.c_str(), &st) == 0;
  bool replaceable = exists ? S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                                  faccessat(AT_FDCWD, configPath.c_str(), W_OK, AT_EACCESS) == 0
                            : errno == ENOENT;
  if (replaceable) {
    Replaced r = replaceWhole(encoded.value, exists ? &st : nullptr);
    if (!r.inPlace) return {r.error};
  }
  return writeInPlace(encoded.value);
}

StoreLock::StoreLock() {
  const std::string dir = parentDirectory(configPath);
  fd_ = FileDescriptor(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.isOpen()) return;
  // A bounded wait, polling: a command that holds the lock for longer than
  // that (stopped, or on a hung file system) must not stop every other one.
  Instant start = clockNow();
  Duration pause = nanosPerMilli / 4;
  while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || difference(nowLike(start), start) >= lockWait) {
      release();
      return;
    }
    sleepFor(pause);
    if (pause < 8 * nanosPerMilli) pause *= 2;
  }
}

void StoreLock::release() { fd_.reset(); }
