#include "store/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string_view>

#include "store/bounds.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/system_calls.h"

namespace store {

namespace {

// The start of the names that new files beside file get.
std::string newFilePrefix(const std::string& file) { return baseName(file) + ".new-"; }

// A decimal number as std::to_string prints it (no sign, no leading zero)
// and at most limit; its value, or -1.
long long printedNumber(std::string_view digits, long long limit) {
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return -1;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= limit ? value : -1;
}

// Whether name is exactly one that a new file beside file is given: the
// prefix and PID-NANOS-N, each as freshNewFileName prints it, a pid no
// larger than the kernel allows and nanoseconds below a second.
bool isNewFileName(std::string_view name, const std::string& prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  const long long limits[] = {4'194'304, 999'999'999, 4'294'967'295};
  for (size_t part = 0; part < 3; ++part) {
    size_t dash = part < 2 ? name.find('-') : name.size();
    if (dash == std::string_view::npos || printedNumber(name.substr(0, dash), limits[part]) < 0)
      return false;
    name.remove_prefix(part < 2 ? dash + 1 : dash);
  }
  return name.empty();
}

// Whether a file last changed at changed is older than a save can be at
// now: the lock's bound, which a save that still goes on never takes.
bool olderThanAnySave(const timespec& changed, const timespec& now) {
  // In seconds first, so that no time a file system can hold overflows.
  const long long ago = static_cast<long long>(now.tv_sec) - changed.tv_sec;
  return ago > storeLockWait / nanosPerSecond ||
         (ago == storeLockWait / nanosPerSecond && now.tv_nsec > changed.tv_nsec);
}

// The time at which the file system of directory d stamps a change made
// now, for ages of its files (the change times): on a local disk this
// machine's clock, which stamps them; where a server stamps them, the
// server's clock, which another machine's may disagree with by any amount,
// so the change time of a file made there now (under a fresh name beside
// file, removed at once; one that a kill leaves is a leftover in its
// turn). None where no such file can be made.
std::optional<timespec> fileSystemNow(DIR* d, const std::string& file, const FileSystem& fs) {
  timespec now{};
  if (!fs.overNetwork) {
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  const std::string probe = freshNewFileName(file);
  FileDescriptor fd(systemCalls.open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.isOpen()) return std::nullopt;
  fd.reset();
  struct stat st{};
  const bool stamped =
      systemCalls.fstatat(dirfd(d), baseName(probe).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  (void)systemCalls.unlink(probe.c_str());
  if (!stamped) return std::nullopt;
  return st.st_ctim;
}

}  // namespace

std::string freshNewFileName(const std::string& file) {
  static unsigned attempt = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return file + ".new-" + std::to_string(getpid()) + "-" + std::to_string(ts.tv_nsec) + "-" +
         std::to_string(attempt++);
}

void removeLeftovers(const std::string& file, const FileSystem& fs) {
  const std::string dir = parentDirectory(file);
  const std::string prefix = newFilePrefix(file);
  DIR* d = systemCalls.opendir(dir.c_str());
  if (d == nullptr) return;
  bool removed = false;
  std::optional<timespec> now;  // asked for at the first file that may be a leftover
  while (const dirent* entry = systemCalls.readdir(d)) {
    struct stat st{};
    if (!isNewFileName(entry->d_name, prefix) ||
        systemCalls.fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    if (!now.has_value()) now = fileSystemNow(d, file, fs);
    if (!now.has_value()) break;
    if (!olderThanAnySave(st.st_ctim, *now)) continue;
    removed = systemCalls.unlinkat(dirfd(d), entry->d_name, 0) == 0 || removed;
  }
  (void)systemCalls.closedir(d);
  if (removed) (void)syncDirectory(dir);
}

}  // namespace store
