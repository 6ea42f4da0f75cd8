// Loading and saving the data file.
//
// The rules of a save. A save must never lose the data file, whatever
// fails, and whenever the process is killed or the power goes; it changes no
// file it did not make.
//
//  1. The whole mapping is encoded first: an instant that cannot be written
//     fails the save before any file is touched.
//  2. Commands that change the file hold the store's lock (lock.h) from
//     their load to their save: the flock, or where flock is refused the
//     turn to commit. A command that could not have either changes nothing
//     and says so.
//  3. A symbolic link at the data file's path is followed (links of the
//     account or of root only, link_target.h); everything below is done to
//     the file it ends at, in that file's directory, and the link itself is
//     never touched. A dangling link's file is created there.
//  4. Replacing (a regular file with one link that we may write, or none
//     yet): a new file in the same directory, unnamed (O_TMPFILE) or, where
//     the file system has no such files, under a fresh name made with
//     O_EXCL; it is given the old file's owner, group, mode, ACL and other
//     extended attributes, written and synced, then linked under a fresh
//     name, renamed over the file, and the directory is synced. Up to the
//     rename a failure removes the new file again (and syncs the
//     directory). A crash leaves the old file or the new one.
//  5. Writing in place, where the file's identity must stay: more than one
//     hard link, a file we may not write, anything but a regular file (the
//     load refused those already; a save never writes one), a bind mount
//     (the rename fails with EBUSY or EXDEV), an owner or attribute the new
//     file cannot be given, a directory that refuses new files, no room for
//     a second copy.
//     a. The room is made certain before a byte changes: fallocate reserves
//        it, or, where the file system has none, the growth is written as
//        blanks past the old end (JSON allows blanks after the value, so
//        the file still holds the old mapping) and cut off again if that
//        fails. On a copy-on-write file system, where an overwrite needs new
//        blocks, the free space must hold the whole content. No room fails
//        the save with the file unchanged.
//     b. The side file (side_file.h) gets the new content, the content the
//        file holds now and the file's device and inode, and is synced with
//        its directory.
//     c. The file is written from the start, padded with blanks up to its
//        old length where the new content is shorter, so that a kill before
//        the cut leaves a complete new mapping; then cut to its length and
//        synced, and the side file removed. A failure after the side file
//        was made removes it again when the file still holds the content
//        before.
//     Only where the side file cannot be made (the directory refuses it, or
//     there is no room) is the write unprotected against a power loss.
//  6. A side file serves only its own save. A load finds what it means by
//     reading the file it names: the same file (device and inode), a
//     regular one, holding the new content (the save was done: the side
//     file goes), or, byte by byte, the content before, the new content or
//     zeros (the save was cut short: under the lock it is finished, into
//     that file, opened as a load opens it; without the lock the side
//     file's mapping is what loads). Anything else means the side file is
//     stale: removed under the lock, ignored without it. So is a torn side
//     file, and one whose content is not a mapping.
//  7. What a crash may leave of the program's own, the named new files
//     (NAME.new-PID-NANOS-N, exactly as freshName prints them) last written
//     longer ago than the lock's bound, and a stale side file, is removed by
//     the next save or load under the lock; a newer new file may belong to
//     a save of another machine that shares the directory. The lock file
//     (NAME.lock) stays. No other file is removed or changed.
//  8. Every error names the data file's path, whichever file the failing
//     call was on: that path is the one a user can act on.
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
// 10. An error that leaves open whether the call took effect (a network
//     file system's reply lost: EIO, ETIMEDOUT, ENOTCONN and the like) on
//     the rename, a close or a sync is looked into: a file holding the new
//     content is a save done; otherwise the error stands, saying so when
//     the file is no longer the one loaded.
//
// Which failure of which step fails the save, falls back to writing in
// place, or lets the save go on is decided in one table, afterFailure, and
// read in one place, stopsAt. What the helpers absorb themselves, below any
// step: NewFile::create takes a named file where O_TMPFILE is missing
// (EOPNOTSUPP, EISDIR, EINVAL) and another name on EEXIST; NewFile::link
// goes through /proc where linkat needs a right we lack (ENOENT), and takes
// another name on EEXIST; carryAttributes finds nothing to carry where a
// file system has no attributes (ENOTSUP, ENOSYS) and nothing to take away
// where there is none (ENODATA); syncDirectory counts a directory that
// cannot be synced (EINVAL) as synced; openOwnFile reads a link or a FIFO
// at the side file's name (ELOOP, ENXIO) as the name being taken (EEXIST).
// Which path a save takes first is mustWriteInPlace's.
#include "store/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/json.h"
#include "store/link_target.h"
#include "store/side_file.h"

namespace {

// Larger data files are refused rather than read: a real one holds about
// 50 bytes an entry.
constexpr size_t maxDataFileSize = size_t{1} << 30;

// The steps of a save whose failure is decided on.
enum class Step {
  // Replacing (rule 4).
  createNew,        // the replacing file
  carryOwner,       // fchown to the old owner and group
  carryMode,        // fchmod to the old mode
  carryAttributes,  // the old ACL and extended attributes
  writeNew,
  syncNew,
  linkNew,     // a fresh name for the unnamed file
  commitTurn,  // where flock stays on one machine (commit_turn.h)
  renameNew,
  closeNew,
  syncDirectory,
  // In place (rule 5).
  openInPlace,
  readInPlace,       // the content before
  reserve,           // fallocate, and the free space a copy-on-write file system needs
  reserveByWriting,  // the growth written past the end, where fallocate is missing
  sideFile,          // made, written and synced
  overwrite,
  truncateInPlace,
  syncInPlace,
  closeInPlace,
};

enum class Next { fail, inPlace, goOn };

bool noRoom(int e) { return e == ENOSPC || e == EDQUOT; }

// A directory that does not take a new file here: no rights, a read-only
// file system, or no directory at all (a dangling link's).
bool refused(int e) { return refusesNewFiles(e) || e == ENOENT || e == ENOTDIR; }

// What a save does when step fails with errno e.
Next afterFailure(Step step, int e) {
  switch (step) {
    case Step::createNew: return refused(e) || noRoom(e) ? Next::inPlace : Next::fail;
    case Step::carryOwner:
    case Step::carryAttributes:
      return Next::inPlace;  // the new file cannot be what the old one was
    case Step::writeNew:
    case Step::syncNew:
    case Step::linkNew: return noRoom(e) ? Next::inPlace : Next::fail;
    case Step::renameNew:  // a mount point cannot be renamed over
      return e == EBUSY || e == EXDEV ? Next::inPlace : Next::fail;
    case Step::reserve:  // no fallocate: the growth is written instead
      return e == EOPNOTSUPP || e == ENOSYS ? Next::goOn : Next::fail;
    case Step::commitTurn:  // no turn to be had: ordered by flock alone
      return refused(e) || noRoom(e) ? Next::goOn : Next::fail;
    case Step::sideFile:  // no side file: the in-place write goes on unprotected
      return refused(e) || noRoom(e) || e == EEXIST || e == EISDIR || e == EFBIG ? Next::goOn
                                                                                 : Next::fail;
    case Step::carryMode:
    case Step::closeNew:  // the new content is in place: reported all the same
    case Step::syncDirectory:
    case Step::openInPlace:
    case Step::readInPlace:
    case Step::reserveByWriting:
    case Step::overwrite:
    case Step::truncateInPlace:
    case Step::syncInPlace:
    case Step::closeInPlace: return Next::fail;
  }
  return Next::fail;
}

const char* operationOf(Step step) {
  switch (step) {
    case Step::createNew:
    case Step::openInPlace:
    case Step::sideFile: return "open";
    case Step::carryOwner: return "chown";
    case Step::carryMode: return "chmod";
    case Step::carryAttributes: return "setxattr";
    case Step::writeNew:
    case Step::overwrite: return "write";
    case Step::readInPlace: return "read";
    case Step::linkNew: return "link";
    case Step::commitTurn: return "lock";
    case Step::renameNew: return "rename";
    case Step::reserve:
    case Step::reserveByWriting: return "allocate";
    case Step::truncateInPlace: return "truncate";
    case Step::closeNew:
    case Step::closeInPlace: return "close";
    case Step::syncNew:
    case Step::syncDirectory:
    case Step::syncInPlace: return "sync";
  }
  return "save";
}

// The data file as a save sees it.
struct Target {
  const std::string& shown;  // the path a user named, which every message shows (rule 8)
  std::string real;          // the file it leads to: shown itself unless a symbolic link
};

// How a path of the save ended: saved, failed, not written as the file
// changed since the load (rule 9), or (the replacing path only) to be
// written in place instead.
struct Outcome {
  enum class Kind { saved, failed, fileChanged, inPlace } kind = Kind::saved;
  std::string error;  // for failed
  Step step{};        // for failed: the step that failed, with errno e
  int e = 0;
};

// The message for a failed step; a dangling link whose directory is missing
// names that directory.
std::string stepError(const Target& t, Step step, int e) {
  if (step == Step::commitTurn && e == ETIMEDOUT)
    return "lock " + t.shown + ": other machines' commands held the turn to commit for 60 s";
  if (step == Step::openInPlace && e == ENOENT && t.real != t.shown)
    return "open " + t.shown + ": the directory of its link's target, " + parentDirectory(t.real) +
           ", does not exist";
  return fileError(operationOf(step), t.shown, e);
}

// The one reading of afterFailure: whether the save stops at step, which
// failed with errno e (0: it did not fail), and how (*out).
bool stopsAt(const Target& t, Step step, int e, Outcome* out) {
  if (e == 0) return false;
  switch (afterFailure(step, e)) {
    case Next::goOn: return false;
    case Next::inPlace: *out = {Outcome::Kind::inPlace, "", step, e}; return true;
    case Next::fail: *out = {Outcome::Kind::failed, stepError(t, step, e), step, e}; return true;
  }
  return true;
}

// 0 for a call that returned 0, its errno otherwise.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

FileStamp stampOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// What fd's file is now. A network file system is made to ask its server
// (AT_STATX_FORCE_SYNC) rather than answer from what it cached, which may
// be older than another machine's change; this also brings the length that
// a read is bounded by up to date. A local one answers at once.
FileStamp stampOfOpen(int fd) {
  struct statx sx{};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? stampOf(st) : FileStamp{};
  }
  auto time = [](const statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  };
  return {true,
          makedev(sx.stx_dev_major, sx.stx_dev_minor),
          sx.stx_ino,
          static_cast<off_t>(sx.stx_size),
          time(sx.stx_mtime),
          time(sx.stx_ctime)};
}

// The file at path as it is now; none where there is none. Opened, so that
// a network file system looks the name up again, and closed before the
// step the check guards: a FUSE file system keeps a file renamed over while
// open under a hidden name of its own until it is closed.
FileStamp stampAt(const std::string& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.isOpen()) return stampOfOpen(fd.get());
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? stampOf(st) : FileStamp{};
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const FileStamp& a, const FileStamp& b) {
  if (!a.exists || !b.exists) return a.exists == b.exists;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// Whether a save given what its load saw (none: nothing to check) finds the
// file changed since (rule 9).
bool changedSince(const FileStamp* loaded, const FileStamp& now) {
  return loaded != nullptr && !sameFile(*loaded, now);
}

// Whether a failed step leaves open whether its call took effect (rule
// 10): a call that can have taken effect though it failed, with an error
// that does not say whether it did.
bool leftOpen(const Outcome& failed) {
  const Step s = failed.step;
  const int e = failed.e;
  return (s == Step::renameNew || s == Step::closeNew || s == Step::syncDirectory ||
          s == Step::syncInPlace || s == Step::closeInPlace) &&
         (e == EIO || e == ETIMEDOUT || e == ENOTCONN || e == ECONNRESET || e == ECONNABORTED ||
          e == ENETDOWN || e == ENETUNREACH || e == EHOSTUNREACH);
}

// Whether fd's file is a regular one, the one bound to (when bound).
bool isRegularFile(int fd, const SideFileBinding* bound = nullptr) {
  struct stat st{};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         (bound == nullptr || (st.st_dev == bound->device && st.st_ino == bound->inode));
}

// What the regular file at t.real holds now, into *now; false when it
// cannot be read.
bool readNow(const Target& t, std::string* now) {
  FileDescriptor fd(open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.isOpen() && isRegularFile(fd.get()) && readAll(fd.get(), maxDataFileSize, now) == 0;
}

// After a replacing save failed as failed says: where that leaves open
// whether the call took effect (rule 10), saved when the file holds text;
// failed otherwise, saying so when the file is no longer the one loaded.
Outcome lookAgain(const Target& t, const std::string& text, const FileStamp* loaded,
                  Outcome failed) {
  std::string now;
  if (failed.kind != Outcome::Kind::failed || !leftOpen(failed) || !readNow(t, &now)) return failed;
  if (now == text) return {};
  if (changedSince(loaded, stampAt(t.real)))
    failed.error += "; " + t.shown + " has changed since it was loaded";
  return failed;
}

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
// prefix and PID-NANOS-N, each as freshName prints it, a pid no larger than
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

// The file that will replace the data file, in its directory. Until it has
// been renamed over the data file it is removed when it goes (and the
// directory synced), so that no failed save leaves it behind.
class NewFile {
 public:
  explicit NewFile(std::string file) : file_(std::move(file)), dir_(parentDirectory(file_)) {}
  ~NewFile() {
    // Closed first: a FUSE file system keeps a file removed while open under
    // a hidden name of its own until it is closed.
    fd_.reset();
    if (!name_.empty() && !committed_ && unlink(name_.c_str()) == 0) (void)syncDirectory(dir_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Made unnamed where the file system allows, so that a killed save
  // leaves nothing; elsewhere under a fresh name of its own. 0 or errno.
  int create(mode_t mode) {
    fd_ = FileDescriptor(open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.isOpen()) return 0;
    // EISDIR or EINVAL: a kernel without O_TMPFILE.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = freshName();
      fd_ = FileDescriptor(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_.isOpen()) {
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) break;
    }
    return errno;
  }

  int fd() const { return fd_.get(); }

  // Gives an unnamed file a fresh name; 0 or errno.
  int link() {
    if (!name_.empty()) return 0;
    std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = freshName();
      // The first form needs CAP_DAC_READ_SEARCH and fails with ENOENT
      // without it; the second needs /proc.
      int rc = linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      if (rc != 0 && errno == ENOENT)
        rc = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      if (rc == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int renameOverFile() {
    if (rename(name_.c_str(), file_.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
  }

  int close() { return fd_.close(); }

 private:
  // A name beside the file that no file has: the process and a clock
  // reading make it unique per save.
  std::string freshName() const {
    static unsigned attempt = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return dir_ + "/" + newFilePrefix(file_) + std::to_string(getpid()) + "-" +
           std::to_string(ts.tv_nsec) + "-" + std::to_string(attempt++);
  }

  std::string file_, dir_, name_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// Whether a file last written at modified is older than a save can be: the
// lock's bound, which a save that still goes on never takes.
bool staleSince(const timespec& modified) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // In seconds first, so that no time a file system can hold overflows.
  const long long ago = static_cast<long long>(now.tv_sec) - modified.tv_sec;
  return ago > storeLockWait / nanosPerSecond ||
         (ago == storeLockWait / nanosPerSecond && now.tv_nsec > modified.tv_nsec);
}

// Removes the new files that killed or crashed saves left beside file: the
// account's own regular files under the names new files get, last written
// longer ago than the lock's bound. Run under the lock, when no other save
// of this machine can be making one; a newer one may be another machine's.
void removeLeftovers(const std::string& file) {
  const std::string dir = parentDirectory(file);
  const std::string prefix = newFilePrefix(file);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  bool removed = false;
  while (const dirent* entry = readdir(d)) {
    struct stat st{};
    if (!isNewFileName(entry->d_name, prefix) ||
        fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || !staleSince(st.st_mtim))
      continue;
    removed = unlinkat(dirfd(d), entry->d_name, 0) == 0 || removed;
  }
  closedir(d);
  if (removed) (void)syncDirectory(dir);
}

// Gives the new file the old one's owner and group; 0 or errno.
int carryOwner(int fd, const struct stat& old) {
  struct stat made{};
  if (fstat(fd, &made) != 0) return errno;
  if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return 0;
  return fchown(fd, old.st_uid, old.st_gid) == 0 ? 0 : errno;
}

// Copies the old file's extended attributes, its POSIX ACL among them, to
// the new file, and takes away an ACL the new file inherited that the old
// one lacks; 0 or errno.
int carryAttributes(const std::string& from, int fd) {
  constexpr const char* acl = "system.posix_acl_access";
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  std::string names(static_cast<size_t>(size), '\0');
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return errno;
  names.resize(static_cast<size_t>(size));
  bool hasAcl = false;
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    hasAcl = hasAcl || std::string_view(name) == acl;
    ssize_t n = getxattr(from.c_str(), name, nullptr, 0);
    if (n < 0) return errno;
    value.assign(static_cast<size_t>(n), '\0');
    n = getxattr(from.c_str(), name, value.data(), value.size());
    if (n < 0) return errno;
    if (fsetxattr(fd, name, value.data(), static_cast<size_t>(n), 0) != 0) return errno;
  }
  if (!hasAcl && fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  return 0;
}

// Replaces the file by a new one holding text (rule 4), or says to write in
// place instead. existing is null when there is no file yet; loaded is what
// the load saw (rule 9).
Outcome replaceFile(const Target& t, const std::string& text, const struct stat* existing,
                    const FileStamp* loaded) {
  Outcome out;
  NewFile f(t.real);
  if (stopsAt(t, Step::createNew, f.create(existing ? existing->st_mode & 07777 : 0644), &out))
    return out;
  // The mode after the owner, as a change of owner may clear set-id bits.
  if (existing != nullptr &&
      (stopsAt(t, Step::carryOwner, carryOwner(f.fd(), *existing), &out) ||
       stopsAt(t, Step::carryMode, errnoOf(fchmod(f.fd(), existing->st_mode & 07777)), &out) ||
       stopsAt(t, Step::carryAttributes, carryAttributes(t.real, f.fd()), &out)))
    return out;
  if (stopsAt(t, Step::writeNew, writeAll(f.fd(), text), &out) ||
      stopsAt(t, Step::syncNew, errnoOf(fsync(f.fd())), &out) ||
      stopsAt(t, Step::linkNew, f.link(), &out))
    return out;
  // The check right before the rename, both inside the turn where one is
  // needed.
  CommitTurn turn;
  if (stopsAt(t, Step::commitTurn, turn.take(t.real), &out)) return out;
  if (changedSince(loaded, stampAt(t.real)) || commitTurnLost())
    return {Outcome::Kind::fileChanged, ""};
  // After the rename the new content is in place and synced; a failure to
  // close or to sync the directory is reported all the same, unless it is
  // one of rule 10's. The first step that stops the save sets out.
  (void)(stopsAt(t, Step::renameNew, f.renameOverFile(), &out) ||
         stopsAt(t, Step::closeNew, f.close(), &out) ||
         stopsAt(t, Step::syncDirectory, syncDirectory(parentDirectory(t.real)), &out));
  return lookAgain(t, text, loaded, std::move(out));
}

// Whether overwriting a file on fd's file system needs new blocks (a
// copy-on-write one), so that reserving its length is not enough.
bool copiesOnWrite(int fd) {
  struct statfs fs{};
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

// Reserves the blocks for size bytes without changing the file's length, so
// that writing them afterwards cannot run out of space; 0 or errno. On a
// copy-on-write file system the free space must also hold all of them, with
// a margin for the file system's own blocks.
int reserve(int fd, size_t size) {
  int rc;
  while ((rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return errno;
  struct statvfs vfs{};
  if (!copiesOnWrite(fd) || fstatvfs(fd, &vfs) != 0) return 0;
  unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return room >= size + (size_t{1} << 20) ? 0 : ENOSPC;
}

// Where fallocate is missing: makes the file size bytes long by writing
// blanks past its old end, *old, so that the in-place write needs no new
// block; the blanks join *old. Cut back to the old length if that fails.
int reserveByWriting(int fd, size_t size, std::string* old) {
  if (size <= old->size()) return 0;
  const std::string blanks(size - old->size(), ' ');
  int e = lseek(fd, static_cast<off_t>(old->size()), SEEK_SET) < 0 ? errno : writeAll(fd, blanks);
  if (e == 0) e = errnoOf(fsync(fd));
  if (e == 0) {
    *old += blanks;
    return 0;
  }
  // Should the cut fail too, the blanks stay: the file still holds the old
  // mapping.
  int cut = ftruncate(fd, static_cast<off_t>(old->size()));
  (void)cut;
  return e;
}

// Writes text from the start of the file, padded with blanks up to length,
// in one write.
int overwrite(int fd, const std::string& text, size_t length) {
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  if (text.size() >= length) return writeAll(fd, text);
  std::string padded = text;
  padded.append(length - text.size(), ' ');
  return writeAll(fd, padded);
}

// The end of every in-place write, a save's or one finished from its side
// file: text over the file's length bytes (rule 5c), the cut, the sync and
// the close; false, with *out set, at the step that stops it.
bool writeOver(const Target& t, FileDescriptor& fd, const std::string& text, size_t length,
               Outcome* out) {
  return !(stopsAt(t, Step::overwrite, overwrite(fd.get(), text, length), out) ||
           stopsAt(t, Step::truncateInPlace,
                   errnoOf(ftruncate(fd.get(), static_cast<off_t>(text.size()))), out) ||
           stopsAt(t, Step::syncInPlace, errnoOf(fsync(fd.get())), out) ||
           stopsAt(t, Step::closeInPlace, fd.close(), out));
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
    if (unlink(file_.c_str()) == 0) (void)syncDirectory(parentDirectory(file_));
  }
  MadeInPlace(const MadeInPlace&) = delete;
  MadeInPlace& operator=(const MadeInPlace&) = delete;
  void keep() { file_.clear(); }

 private:
  std::string file_;
  FileDescriptor& fd_;  // the file's, open while it is written
};

// Looks at the file after its in-place write of text over old failed as
// failed says: true when the save is done after all, as the file holds text
// and the failed call may have taken effect (rule 10). The side file, when
// one was made, is removed again where the file still holds old: it must
// not finish a save that failed.
bool doneAfterAll(const Target& t, const Outcome& failed, const std::string& text,
                  const std::string& old, const std::string& side) {
  std::string now;
  if (!readNow(t, &now)) return false;
  if (!side.empty() && now == old) (void)removeSideFile(side);
  return now == text && leftOpen(failed);
}

// Writes text over the file itself, keeping its identity, links and owner
// (rule 5). With protect set, the new content is first made safe in the
// side file. loaded is what the load saw (rule 9).
Outcome saveInPlace(const Target& t, const std::string& text, bool protect,
                    const FileStamp* loaded) {
  Outcome out;
  FileDescriptor fd(open(t.real.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  bool created = false;
  if (!fd.isOpen() && errno == ENOENT) {
    fd = FileDescriptor(
        open(t.real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644));
    created = fd.isOpen();
  }
  MadeInPlace made(created ? t.real : "", fd);
  if (stopsAt(t, Step::openInPlace, fd.isOpen() ? 0 : errno, &out)) return out;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return {Outcome::Kind::failed, "open " + t.shown + ": not a regular file"};
  CommitTurn turn;
  if (stopsAt(t, Step::commitTurn, turn.take(t.real), &out)) return out;
  if (changedSince(loaded, created ? FileStamp{} : stampOfOpen(fd.get())))
    return {Outcome::Kind::fileChanged, ""};
  std::string old;
  int e = readAll(fd.get(), maxDataFileSize, &old);
  if (stopsAt(t, Step::readInPlace, e, &out)) return out;
  e = reserve(fd.get(), text.size());
  if (stopsAt(t, Step::reserve, e, &out) ||
      (e != 0 &&
       stopsAt(t, Step::reserveByWriting, reserveByWriting(fd.get(), text.size(), &old), &out)))
    return out;
  const std::string side = sideFilePath(t.shown);
  bool sideFileMade = false;
  if (protect && !created) {
    e = writeSideFile(side, {st.st_dev, st.st_ino}, text, old);
    if (stopsAt(t, Step::sideFile, e, &out)) return out;
    sideFileMade = e == 0;
  }
  if (commitTurnLost()) {  // another may have committed since the check
    if (sideFileMade) (void)removeSideFile(side);
    return {Outcome::Kind::fileChanged, ""};
  }
  if (!writeOver(t, fd, text, old.size(), &out)) {
    if (!doneAfterAll(t, out, text, old, sideFileMade ? side : "")) return out;
    // Kept: the sync that failed may not have made the write durable, and
    // the next load finds it done.
    sideFileMade = false;
    out = {};
  }
  made.keep();
  if (created) (void)syncDirectory(parentDirectory(t.real));
  // The file holds the new content now; a side file that cannot be removed
  // is found stale by the next load.
  if (sideFileMade) (void)removeSideFile(side);
  return out;
}

// The data file's own text decoded; errors name path.
Result<Stopwatches> decode(const std::string& path, std::string_view text) {
  Result<Stopwatches> decoded = decodeStopwatches(text);
  if (!decoded.ok()) decoded.error = path + ": " + decoded.error;
  return decoded;
}

// Reads the whole regular file at t.real (rule 8 for the messages); *stamp
// gets what it read. *changed is set when the name went between stat and
// open, or the file changed while it was read.
Result<Stopwatches> readDataFileOnce(const Target& t, FileStamp* stamp, bool* changed) {
  *stamp = {};
  struct stat st{};
  if (stat(t.real.c_str(), &st) != 0) return success(Stopwatches{});
  const std::string notRegular = "read " + t.shown + ": not a regular file";
  // A FIFO, socket or device is refused unopened: opening one may wait or
  // act.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failure(notRegular);
  // O_NONBLOCK: should a FIFO take the file's place after the check above,
  // opening it does not wait for a writer. It changes nothing for a regular
  // file.
  FileDescriptor fd(open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.isOpen()) {
    *changed = errno == ENOENT;
    return failure(fileError("open", t.shown, errno));
  }
  if (fstat(fd.get(), &st) != 0) return failure(fileError("read", t.shown, errno));
  if (S_ISDIR(st.st_mode)) return failure(fileError("read", t.shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(notRegular);
  if (static_cast<unsigned long long>(st.st_size) > maxDataFileSize)
    return failure(fileError("read", t.shown, EFBIG));
  // Taken before the read and again after it: on a FUSE file system the
  // stamp is of the name, which another machine's rename can give a newer
  // file than the one open here, so the text read is taken to be the file
  // the stamp describes only when the two agree and the length matches.
  *stamp = stampOfOpen(fd.get());
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  if (int e = readAll(fd.get(), maxDataFileSize, &text))
    return failure(fileError("read", t.shown, e));
  if (!sameFile(*stamp, stampOfOpen(fd.get())) ||
      static_cast<unsigned long long>(stamp->size) != text.size()) {
    *changed = true;
    return failure(fileError("read", t.shown, EAGAIN));
  }
  return decode(t.shown, text);
}

// readDataFileOnce, again where the file changed under it: another
// machine's rename, which sshfs can also show for some milliseconds as a
// name without a file. Given up after 20 tries.
Result<Stopwatches> readDataFile(const Target& t, FileStamp* stamp) {
  Result<Stopwatches> read;
  for (int tries = 0; tries < 20; ++tries) {
    bool changed = false;
    read = readDataFileOnce(t, stamp, &changed);
    if (!changed) break;
    sleepFor(5 * nanosPerMilli);
  }
  return read;
}

// What a complete side file means for the data file as it is now (rule 6).
enum class SideFileUse { stale, done, finish };

// Whether now is what a write of text over before, cut short anywhere, can
// have left: each byte the one before, the one of text (padded with blanks
// as overwrite pads it) or a zero, no longer than the longer of the two.
bool cutShortWrite(std::string_view now, std::string_view before, std::string_view text) {
  if (now.size() > std::max(before.size(), text.size())) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    char c = now[i];
    char meant = i < text.size() ? text[i] : ' ';
    if (c != 0 && c != meant && (i >= before.size() || c != before[i])) return false;
  }
  return true;
}

SideFileUse useOf(const Target& t, const SideFile& side) {
  // Opened the way a load opens it: a FIFO does not make this wait.
  FileDescriptor fd(open(t.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string now;
  if (!fd.isOpen() || !isRegularFile(fd.get(), &side.binding) ||
      readAll(fd.get(), maxDataFileSize, &now) != 0)
    return SideFileUse::stale;
  if (now == side.text) return SideFileUse::done;
  return cutShortWrite(now, side.before, side.text) ? SideFileUse::finish : SideFileUse::stale;
}

// Finishes the save a side file belongs to, into its own regular file.
Result<> finishSave(const Target& t, const SideFile& side) {
  FileDescriptor fd(open(t.real.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.isOpen()) return failure(fileError("open", t.shown, errno));
  if (!isRegularFile(fd.get(), &side.binding))
    return failure("read " + t.shown + ": not a regular file");
  struct stat st{};
  Outcome out;
  if (stopsAt(t, Step::readInPlace, errnoOf(fstat(fd.get(), &st)), &out) ||
      !writeOver(t, fd, side.text, static_cast<size_t>(st.st_size), &out))
    return failure(out.error);
  return success();
}

Result<Stopwatches> load(const Target& t, const StoreLock& lock, FileStamp* stamp) {
  const std::string path = sideFilePath(t.shown);
  SideFile side = readSideFile(path);
  if (side.state == SideFile::State::none) return readDataFile(t, stamp);
  Result<Stopwatches> meant = failure("");
  if (side.state == SideFile::State::complete) meant = decode(t.shown, side.text);
  SideFileUse use = meant.ok() ? useOf(t, side) : SideFileUse::stale;
  if (use != SideFileUse::finish) {
    if (lock.held()) (void)removeSideFile(path);
    return readDataFile(t, stamp);
  }
  if (lock.held()) {
    if (Result<> finished = finishSave(t, side); !finished.ok()) return failure(finished.error);
    (void)removeSideFile(path);
  }
  *stamp = stampAt(t.real);
  return meant;
}

// Whether a save must keep the file's identity (rule 5), so that replacing
// is not even tried: more links, a file we may not write (one made
// read-only keeps being refused) and anything but a regular file. st is the
// file's, when exists.
bool mustWriteInPlace(const std::string& file, bool exists, const struct stat& st) {
  if (!exists) return errno != ENOENT;
  return !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
         faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0;
}

}  // namespace

Result<Stopwatches> loadStopwatches(const std::string& path, const StoreLock& lock,
                                    FileStamp* stamp) {
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  FileStamp unused;
  // Running out of memory is the one failure that comes as an exception;
  // it is reported like any other failed load.
  try {
    return load({path, std::move(file.value)}, lock, stamp != nullptr ? stamp : &unused);
  } catch (const std::bad_alloc&) {
    return failure(fileError("read", path, ENOMEM));
  }
}

Result<Saved> saveStopwatches(const std::string& path, const StoreLock& lock,
                              const Stopwatches& stopwatches, const FileStamp* loaded) {
  if (!lock.error.empty()) return failure(lock.error);
  Result<std::string> encoded = encodeStopwatches(stopwatches);
  if (!encoded.ok()) return failure(encoded.error);
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  Target t{path, std::move(file.value)};
  if (lock.held()) removeLeftovers(t.real);

  struct stat st{};
  bool exists = lstat(t.real.c_str(), &st) == 0;
  Outcome o{Outcome::Kind::inPlace, ""};
  if (!mustWriteInPlace(t.real, exists, st))
    o = replaceFile(t, encoded.value, exists ? &st : nullptr, loaded);
  if (o.kind == Outcome::Kind::inPlace) o = saveInPlace(t, encoded.value, lock.held(), loaded);
  if (o.kind == Outcome::Kind::failed) return failure(o.error);
  return success(o.kind == Outcome::Kind::fileChanged ? Saved::fileChanged : Saved::done);
}

Result<> holdCommitTurn(const std::string& path, CommitTurn* turn) {
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  const Target t{path, std::move(file.value)};
  Outcome out;
  if (stopsAt(t, Step::commitTurn, turn->take(t.real), &out)) return failure(out.error);
  return success();
}
