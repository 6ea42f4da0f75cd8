#include "store/data_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/json.h"
#include "store/location.h"

namespace {

std::string failure(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + errorText(errnum);
}

// Writes all of text to fd; an empty text or the failure, worded for path.
std::string writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

// The plain save: open with creation and truncation, write, close.
std::string writeInPlace(const std::string& text) {
  int fd = open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
  if (fd < 0) return failure("open", configPath, errno);
  std::string error = writeAll(fd, text, configPath);
  if (close(fd) != 0 && error.empty()) error = failure("close", configPath, errno);
  return error;
}

// The new content's file beside the data file. A fixed name, so the next
// save clears whatever a killed save left behind.
std::string replacementPath() { return configPath + ".new"; }

// Whether a failure to create the replacement file means the directory does
// not let us create files there, so writing in place is the way left.
bool cannotCreateHere(int errnum) {
  return errnum == EACCES || errnum == EPERM || errnum == EROFS ||
         errnum == ENOENT || errnum == ENOTDIR;
}

// Writes text to a new file, syncs it and renames it over configPath, then
// syncs the directory. keepMode carries an existing file's permission bits
// over exactly, where a new file's pass through the umask. *fellBack is set
// when the directory refuses the new file before anything was written.
std::string replaceWhole(const std::string& text, mode_t mode, bool keepMode,
                         bool* fellBack) {
  const std::string tmp = replacementPath();
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (cannotCreateHere(err)) {
      *fellBack = true;
      return "";
    }
    return failure("open", tmp, err);
  }
  std::string error;
  if (keepMode && fchmod(fd, mode) != 0) error = failure("chmod", tmp, errno);
  if (error.empty()) error = writeAll(fd, text, tmp);
  if (error.empty() && fsync(fd) != 0) error = failure("sync", tmp, errno);
  if (close(fd) != 0 && error.empty()) error = failure("close", tmp, errno);
  if (error.empty() && rename(tmp.c_str(), configPath.c_str()) != 0)
    error = failure("rename", tmp, errno);
  if (!error.empty()) {
    unlink(tmp.c_str());
    return error;
  }
  const std::string dir = parentDirectory(configPath);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    // Some file systems cannot sync a directory (EINVAL); the rename has
    // been made all the same.
    if (fsync(dirFd) != 0 && errno != EINVAL) error = failure("sync", dir, errno);
    close(dirFd);
  }
  return error;
}

}  // namespace

LoadedStopwatches loadStopwatches() {
  LoadedStopwatches result;
  struct stat st {};
  if (stat(configPath.c_str(), &st) != 0) return result;

  int fd = open(configPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = failure("open", configPath, errno);
    return result;
  }
  std::string text;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = failure("read", configPath, errno);
      close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);

  return decodeStopwatches(text);
}

std::string saveStopwatches(const Stopwatches& stopwatches) {
  EncodedStopwatches encoded = encodeStopwatches(stopwatches);
  if (!encoded.error.empty()) return encoded.error;

  // Only a file we may write is replaced: one made read-only keeps being
  // refused, as an in-place write would be.
  struct stat st {};
  bool exists = lstat(configPath.c_str(), &st) == 0;
  bool replaceable =
      exists ? S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   faccessat(AT_FDCWD, configPath.c_str(), W_OK, AT_EACCESS) == 0
             : errno == ENOENT;
  if (replaceable) {
    mode_t mode = exists ? st.st_mode & 07777 : 0644;
    bool fellBack = false;
    std::string error = replaceWhole(encoded.text, mode, exists, &fellBack);
    if (!fellBack) return error;
  }
  return writeInPlace(encoded.text);
}

StoreLock::StoreLock() {
  const std::string dir = parentDirectory(configPath);
  fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      release();
      return;
    }
  }
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
