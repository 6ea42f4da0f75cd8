#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/file_descriptor.h"
#include "store/system_calls.h"

namespace store {

std::string errorText(int errnum) {
  std::string text = strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string fileError(std::string_view op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + errorText(errnum);
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void expect(bool holds, const char* what) {
  if (holds) return;
  const std::string line = std::string("ticktrack: programming error: ") + what + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  abort();
}

int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = systemCalls.write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int readAll(int fd, size_t limit, std::string* text) {
  char buffer[65536];
  for (;;) {
    ssize_t n = systemCalls.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (text->size() + static_cast<size_t>(n) > limit) return EFBIG;
    text->append(buffer, static_cast<size_t>(n));
  }
}

bool replyMayBeLost(int errnum) {
  return errnum == EIO || errnum == ETIMEDOUT || errnum == ENOTCONN || errnum == ECONNRESET ||
         errnum == ECONNABORTED || errnum == ENETDOWN || errnum == ENETUNREACH ||
         errnum == EHOSTUNREACH;
}

bool noRoom(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

bool refusesNewFiles(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

namespace {

// The account's own regular file with no other name (unless otherNames
// allows it): one it alone can have made, and no hard link of another of
// its files.
bool isOwnFile(const struct stat& st, OtherNames otherNames) {
  const bool named =
      st.st_nlink == 1 || otherNames == OtherNames::allowed ||
      (otherNames == OtherNames::ifEmpty && st.st_size == 0 && (st.st_mode & 07777) == 0600);
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && named;
}

// The account's file, but opened up to others since: closed again, unless
// another name shares it, whose mode is that name's too.
void closeToOthers(int fd, const struct stat& st) {
  if ((st.st_mode & 077) != 0 && st.st_nlink == 1) (void)systemCalls.fchmod(fd, 0600);
}

// A file this call made, noted in *made where asked.
FileDescriptor madeNow(FileDescriptor fd, bool* made) {
  if (made != nullptr) *made = true;
  return fd;
}

}  // namespace

FileDescriptor openOwnFile(const std::string& path, int flags, int* errnum, OtherNames otherNames,
                           bool* made) {
  constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A few rounds: another command may make or remove the file between the
  // look and the open.
  for (int round = 0; round < 8; ++round) {
    struct stat seen{};
    if (systemCalls.lstat(path.c_str(), &seen) != 0) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) {
        *errnum = errno;
        return {};
      }
      FileDescriptor created(systemCalls.open(path.c_str(), flags | O_EXCL | always, 0600));
      if (created.isOpen()) return madeNow(std::move(created), made);
      if (errno == EEXIST) continue;
      *errnum = errno;
      return {};
    }
    // Looked at before it is opened: opening a device or a FIFO may act or
    // wait, and the checks below must not touch another file's mode.
    if (!isOwnFile(seen, otherNames)) {
      *errnum = EEXIST;
      return {};
    }
    FileDescriptor fd(systemCalls.open(path.c_str(), (flags & ~O_CREAT) | always, 0));
    if (!fd.isOpen() && errno == ENOENT) continue;
    struct stat st{};
    if (!fd.isOpen() || systemCalls.fstat(fd.get(), &st) != 0) {
      // A link (ELOOP) or a FIFO without a reader (ENXIO) took the name.
      *errnum = errno == ELOOP || errno == ENXIO ? EEXIST : errno;
      return {};
    }
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !isOwnFile(st, otherNames)) {
      *errnum = EEXIST;
      return {};
    }
    closeToOthers(fd.get(), st);
    return fd;
  }
  *errnum = EEXIST;
  return {};
}

int syncDirectory(const std::string& dir) {
  FileDescriptor fd(systemCalls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.isOpen()) return errno;
  if (systemCalls.fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace store
