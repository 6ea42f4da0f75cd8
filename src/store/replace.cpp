// Replacing the data file: a complete new file in the same directory,
// renamed over it.
//
//  - The new file is made unnamed (O_TMPFILE) or, where the file system has
//    no such files, under a fresh name made with O_EXCL; it is given the
//    old file's owner, group, mode, ACL and other extended attributes,
//    written and synced, linked under a fresh name and closed; then, inside
//    the turn to commit where one is needed and after the check that the
//    file is still the one loaded, renamed over the file (where there was
//    none, linked under its name, which a file that came meanwhile
//    refuses), and the directory is synced. A crash leaves the old file or
//    the new one.
//  - Up to the rename a failure removes the new file again (and syncs the
//    directory): the file keeps its content. A new file that cannot be what
//    the old one was (owner, attributes), or that finds no room, gives way
//    to writing in place.
//  - After the rename the file holds the new content. On a local disk a
//    failed directory sync stands, and the message says that the file holds
//    the new content, which a power loss may take back. Where a reply can
//    be lost (a network), a failed rename or sync is looked into: the file
//    holding the new content is a save done.
//  - What a killed save leaves, a new file under its fresh name
//    (NAME.new-PID-NANOS-N, exactly as freshNewFileName prints it) last changed
//    longer ago than the lock's bound, is removed by the next save under
//    the lock; a newer one may belong to a save of another machine that
//    shares the directory. Its age is its change time, which the file
//    system's clock sets: the modification time can be set to anything,
//    and an NFS client's exclusive create leaves a verifier in it until
//    the attributes that follow are set. Where a server sets it, the age
//    is counted from the server's now (the change time of a file made
//    there just now), never from this machine's clock, which may disagree
//    with the server's by minutes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/lock.h"
#include "store/save_steps.h"
#include "store/system_calls.h"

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
// prefix and PID-NANOS-N, each as freshNewFileName prints it, a pid no larger than
// the kernel allows and nanoseconds below a second. A user's file of a
// similar name (a date, a number with a leading zero) is not one.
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

// The file that will replace the data file, in its directory. Its states,
// in order:
//   none     nothing made yet
//   unnamed  open, with no name (O_TMPFILE)
//   named    under a fresh name of its own, open or closed
//   renamed  renamed over the data file: it is the data file now
// Until it is renamed it is removed when it goes (and the directory
// synced), so that no failed save leaves it behind. Each call checks that
// it comes in a state it belongs to and fails with EINVAL otherwise.
class NewFile {
 public:
  enum class State { none, unnamed, named, renamed };

  explicit NewFile(std::string file) : file_(std::move(file)), dir_(parentDirectory(file_)) {}
  ~NewFile() {
    // Closed first: a FUSE file system keeps a file removed while open under
    // a hidden name of its own until it is closed.
    fd_.reset();
    if (state_ == State::named && systemCalls.unlink(name_.c_str()) == 0) (void)syncDirectory(dir_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Made unnamed where the file system allows, so that a killed save
  // leaves nothing; elsewhere under a fresh name of its own. 0 or errno.
  int create(mode_t mode) {
    if (state_ != State::none) return EINVAL;
    fd_ = FileDescriptor(systemCalls.open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.isOpen()) {
      state_ = State::unnamed;
      return 0;
    }
    // EISDIR or EINVAL: a kernel without O_TMPFILE.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = freshNewFileName(file_);
      fd_ = FileDescriptor(
          systemCalls.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_.isOpen()) {
        name_ = std::move(name);
        state_ = State::named;
        return 0;
      }
      if (errno != EEXIST) break;
    }
    return errno;
  }

  int fd() const { return fd_.get(); }

  // Gives an unnamed file a fresh name (a named one keeps its own); 0 or
  // errno.
  int link() {
    if (state_ == State::named) return 0;
    if (state_ != State::unnamed) return EINVAL;
    std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = freshNewFileName(file_);
      // The first form needs CAP_DAC_READ_SEARCH and fails with ENOENT
      // without it; the second needs /proc.
      int rc = systemCalls.linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      if (rc != 0 && errno == ENOENT)
        rc = systemCalls.linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(),
                                AT_SYMLINK_FOLLOW);
      if (rc == 0) {
        name_ = std::move(name);
        state_ = State::named;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Closes the file; it keeps its name. 0 or errno.
  int close() { return fd_.close(); }

  // Renames the named file over the data file; 0 or errno.
  int renameOverFile() {
    if (state_ != State::named) return EINVAL;
    if (systemCalls.rename(name_.c_str(), file_.c_str()) != 0) return errno;
    state_ = State::renamed;
    return 0;
  }

  // Links the named file as the data file, where there is none: a link,
  // unlike a rename, fails with EEXIST where a file has the name on the
  // server, whatever a client cached. Its fresh name then goes (what a
  // failed removal leaves is a leftover). 0 or errno.
  int linkAsFile() {
    if (state_ != State::named) return EINVAL;
    if (systemCalls.linkat(AT_FDCWD, name_.c_str(), AT_FDCWD, file_.c_str(), 0) != 0) return errno;
    linkedAfterAll();
    return 0;
  }

  // Taken for renamed: a rename whose reply was lost, found carried out.
  void renamedAfterAll() { state_ = State::renamed; }
  // Taken for linked as the file: a link whose reply was lost (the call
  // repeated then finds the name taken), found carried out.
  void linkedAfterAll() {
    state_ = State::renamed;
    (void)systemCalls.unlink(name_.c_str());
  }

 private:
  std::string file_, dir_, name_;
  FileDescriptor fd_;
  State state_ = State::none;
};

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
std::optional<timespec> fileSystemNow(DIR* d, const std::string& file, FileSystemKind kind) {
  timespec now{};
  if (kind == FileSystemKind::local) {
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

// Gives the new file the old one's owner and group; 0 or errno.
int carryOwner(int fd, const struct stat& old) {
  struct stat made{};
  if (systemCalls.fstat(fd, &made) != 0) return errno;
  if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return 0;
  return systemCalls.fchown(fd, old.st_uid, old.st_gid) == 0 ? 0 : errno;
}

// Copies the old file's extended attributes, its POSIX ACL among them, to
// the new file, and takes away an ACL the new file inherited that the old
// one lacks; 0 or errno. A file system without attributes (ENOTSUP,
// ENOSYS) has nothing to carry.
int carryAttributes(const std::string& from, int fd) {
  constexpr const char* acl = "system.posix_acl_access";
  ssize_t size = systemCalls.listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  std::string names(static_cast<size_t>(size), '\0');
  size = systemCalls.listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return errno;
  names.resize(static_cast<size_t>(size));
  bool hasAcl = false;
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    hasAcl = hasAcl || std::string_view(name) == acl;
    ssize_t n = systemCalls.getxattr(from.c_str(), name, nullptr, 0);
    if (n < 0) return errno;
    value.assign(static_cast<size_t>(n), '\0');
    n = systemCalls.getxattr(from.c_str(), name, value.data(), value.size());
    if (n < 0) return errno;
    if (systemCalls.fsetxattr(fd, name, value.data(), static_cast<size_t>(n), 0) != 0) return errno;
  }
  if (!hasAcl && systemCalls.fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return errno;
  return 0;
}

// A failed rename or directory sync: where the reply may have been lost,
// done when the file holds text; failed otherwise, saying so when the file
// is no longer the one loaded, when it cannot be looked at (the change may
// have been made), or (after the rename, on a local disk) that it holds the
// new content.
Outcome afterCommitFailed(const Target& t, Step step, int e, const std::string& text,
                          const FileStamp* loaded, NewFile& f) {
  const Answer answer = afterFailure(step, e, t.kind);
  if (answer == Answer::writeInPlace) return endAt(t, step, e);
  Outcome failed{Outcome::Kind::failed, stepError(t, step, e)};
  if (answer != Answer::doneIfNewContent) {
    if (step == Step::syncDirectory)
      failed.error += "; " + t.shown + " holds the new content, which a power loss may take back";
    return failed;
  }
  std::string now;
  // The connection gone too: whether the call took effect cannot be told.
  if (!readNow(t, &now)) {
    failed.error += "; " + t.shown + " cannot be looked at now, and the change may have been made";
    return failed;
  }
  if (now == text) {
    if (step == Step::linkAsFile)
      f.linkedAfterAll();
    else
      f.renamedAfterAll();
    return {};
  }
  if (changedSince(loaded, stampAt(t.real)))
    failed.error += "; " + t.shown + " has changed since it was loaded";
  return failed;
}

// The commit where the save found no file: a link, which a file that came
// meanwhile refuses (another machine's, which this one's cache hid).
Outcome commitByLink(const Target& t, const std::string& text, const FileStamp* loaded,
                     NewFile& f) {
  const int e = f.linkAsFile();
  if (e == 0) return {};
  switch (afterFailure(Step::linkAsFile, e, t.kind)) {
    case Answer::changedUnlessNewContent: {
      std::string now;
      if (!readNow(t, &now) || now != text) return {Outcome::Kind::fileChanged, ""};
      f.linkedAfterAll();
      return {};
    }
    case Answer::renameInstead:
      if (int renamed = f.renameOverFile())
        return afterCommitFailed(t, Step::renameNew, renamed, text, loaded, f);
      return {};
    default: return afterCommitFailed(t, Step::linkAsFile, e, text, loaded, f);
  }
}

}  // namespace

std::string freshNewFileName(const std::string& file) {
  static unsigned attempt = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return file + ".new-" + std::to_string(getpid()) + "-" + std::to_string(ts.tv_nsec) + "-" +
         std::to_string(attempt++);
}

void removeLeftovers(const std::string& file, FileSystemKind kind) {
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
    if (!now.has_value()) now = fileSystemNow(d, file, kind);
    if (!now.has_value()) break;
    if (!olderThanAnySave(st.st_ctim, *now)) continue;
    removed = systemCalls.unlinkat(dirfd(d), entry->d_name, 0) == 0 || removed;
  }
  (void)systemCalls.closedir(d);
  if (removed) (void)syncDirectory(dir);
}

Outcome replaceFile(const Target& t, const std::string& text, const struct stat* existing,
                    const FileStamp* loaded) {
  NewFile f(t.real);
  const mode_t mode = existing != nullptr ? existing->st_mode & 07777 : 0644;
  if (int e = f.create(mode)) return endAt(t, Step::createNew, e);
  if (existing != nullptr) {
    if (int e = carryOwner(f.fd(), *existing)) return endAt(t, Step::carryOwner, e);
    // The mode after the owner, as a change of owner may clear set-id bits.
    if (int e = errnoOf(systemCalls.fchmod(f.fd(), mode))) return endAt(t, Step::carryMode, e);
    if (int e = carryAttributes(t.real, f.fd())) return endAt(t, Step::carryAttributes, e);
  }
  if (int e = writeAll(f.fd(), text)) return endAt(t, Step::writeNew, e);
  if (int e = errnoOf(systemCalls.fsync(f.fd()))) return endAt(t, Step::syncNew, e);
  if (int e = f.link()) return endAt(t, Step::linkNew, e);
  if (int e = f.close()) return endAt(t, Step::closeNew, e);
  // The check right before the rename, both inside the turn where one is
  // needed.
  CommitTurn turn;
  if (int e = turn.take(t.real);
      e != 0 && afterFailure(Step::takeTurn, e, t.kind) != Answer::goOnWithoutTurn)
    return endAt(t, Step::takeTurn, e);
  // A turn lost meanwhile means another machine may have committed.
  if (changedSince(loaded, stampAt(t.real)) || commitTurnLost())
    return {Outcome::Kind::fileChanged, ""};
  if (existing == nullptr) {
    if (Outcome o = commitByLink(t, text, loaded, f); o.kind != Outcome::Kind::saved) return o;
  } else if (int e = f.renameOverFile()) {
    return afterCommitFailed(t, Step::renameNew, e, text, loaded, f);
  }
  if (int e = syncDirectory(parentDirectory(t.real)))
    return afterCommitFailed(t, Step::syncDirectory, e, text, loaded, f);
  return {};
}
