// Loading and saving the data file.
//
// The rules of a save. A save must never lose the data file, whatever
// fails, and whenever the process is killed or the power goes; it changes no
// file it did not make.
//
//  1. The whole mapping is encoded first: an instant that cannot be written
//     fails the save before any file is touched.
//  2. Commands that change the file hold the store's lock (lock.h) from
//     their load to their save. A command that could not have it changes
//     nothing and says so.
//  3. A symbolic link at the data file's path is followed (links of the
//     account or of root only, link_target.h); everything below is done to
//     the file it ends at, in that file's directory, and the link itself is
//     never touched. A dangling link's file is created there.
//  4. Replacing (the normal case: a regular file with one link that we may
//     write, or none yet): a new file in the same directory, unnamed
//     (O_TMPFILE) or, where the file system has no such files, under a
//     fresh name made with O_EXCL; it is given the old file's owner, group,
//     mode, ACL and other extended attributes, written and synced, then
//     linked under a fresh name, renamed over the file, and the directory is
//     synced. Up to the rename a failure removes the new file again (and
//     syncs the directory). A crash leaves the old file or the new one.
//  5. Writing in place, where the file's identity must stay: more than one
//     hard link, a bind mount (the rename fails with EBUSY or EXDEV), an
//     owner or attribute the new file cannot be given, a directory that
//     refuses new files, no room for a second copy. The space is reserved
//     (fallocate), the complete new content goes to the side file beside
//     the data file (journal.h), synced with its directory; then the file is
//     written from the start, cut to its length and synced, and the side
//     file removed. The next load under the lock that finds a complete side
//     file writes it in place again first, whatever the data file holds.
//     Only where the side file cannot be made (the directory refuses it, or
//     there is no room) is the write unprotected against a power loss.
//  6. What a crash may leave of the program's own, the named new files
//     (NAME.new-PID-NANOS-N) and a torn side file, is removed by the next
//     save or load under the lock; the lock file (NAME.lock) stays.
//  7. Every error names the data file's path, whichever file the failing
//     call was on: that path is the one a user can act on.
//
// Which failure of which step fails the save, falls back to writing in
// place, or lets the save go on is decided in one place, afterFailure.
#include "store/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/journal.h"
#include "store/json.h"
#include "store/link_target.h"

namespace {

// Larger data files are refused rather than read: a real one holds about
// 50 bytes an entry.
constexpr size_t maxDataFileSize = size_t{1} << 30;

// The steps of a save whose failure is decided on.
enum class Step {
  createNew,        // the replacing file
  carryOwner,       // fchown to the old owner and group
  carryMode,        // fchmod to the old mode
  carryAttributes,  // the old ACL and extended attributes
  writeNew,
  syncNew,
  linkNew,  // a fresh name for the unnamed file
  renameNew,
  closeNew,
  syncDirectory,
  openInPlace,
  reserve,  // fallocate of the space for an in-place write
  journal,  // the side file
  writeInPlace,
  truncateInPlace,
  syncInPlace,
  closeInPlace,
};

enum class Next { fail, writeInPlace, goOn };

bool noRoom(int e) { return e == ENOSPC || e == EDQUOT; }

// A directory that does not take a new file here: no rights, a read-only
// file system, or no directory at all (a dangling link's).
bool refused(int e) { return refusesNewFiles(e) || e == ENOENT || e == ENOTDIR; }

// What a save does when step fails with errno e.
Next afterFailure(Step step, int e) {
  switch (step) {
    case Step::createNew: return refused(e) || noRoom(e) ? Next::writeInPlace : Next::fail;
    case Step::carryOwner:
    case Step::carryAttributes:
      return Next::writeInPlace;  // the new file cannot be what the old one was
    case Step::writeNew:
    case Step::syncNew:
    case Step::linkNew: return noRoom(e) ? Next::writeInPlace : Next::fail;
    case Step::renameNew:  // a mount point cannot be renamed over
      return e == EBUSY || e == EXDEV ? Next::writeInPlace : Next::fail;
    case Step::reserve:  // a file system that cannot reserve leaves it to the write
      return e == EOPNOTSUPP || e == ENOSYS ? Next::goOn : Next::fail;
    case Step::journal:  // no side file: the in-place write goes on unprotected
      return refused(e) || noRoom(e) || e == EEXIST || e == EISDIR ? Next::goOn : Next::fail;
    default: return Next::fail;
  }
}

const char* operationOf(Step step) {
  switch (step) {
    case Step::createNew:
    case Step::openInPlace:
    case Step::journal: return "open";
    case Step::carryOwner: return "chown";
    case Step::carryMode: return "chmod";
    case Step::carryAttributes: return "setxattr";
    case Step::writeNew:
    case Step::writeInPlace: return "write";
    case Step::linkNew: return "link";
    case Step::renameNew: return "rename";
    case Step::reserve: return "allocate";
    case Step::truncateInPlace: return "truncate";
    case Step::closeNew:
    case Step::closeInPlace: return "close";
    default: return "sync";
  }
}

// The data file as a save sees it: the path a user named, and the file it
// leads to (the same path unless it is a symbolic link).
struct Target {
  const std::string& path;
  std::string file;
};

// How a replacing save ended.
struct Outcome {
  enum class Kind { saved, failed, writeInPlace } kind = Kind::saved;
  std::string error;  // for failed
};

Outcome failedStep(const Target& t, Step step, int e) {
  if (afterFailure(step, e) == Next::writeInPlace) return {Outcome::Kind::writeInPlace, ""};
  return {Outcome::Kind::failed, fileError(operationOf(step), t.path, e)};
}

// The start of the names that new files beside file get.
std::string newFilePrefix(const std::string& file) { return baseName(file) + ".new-"; }

// Whether name is one that a new file beside file is given: the prefix and
// three runs of digits, PID-NANOS-N.
bool isNewFileName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  int runs = 0;
  bool inRun = false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    char c = name[i];
    if (c >= '0' && c <= '9') {
      runs += inRun ? 0 : 1;
      inRun = true;
    } else if (c == '-' && inRun) {
      inRun = false;
    } else {
      return false;
    }
  }
  return runs == 3 && inRun;
}

// The file that will replace the data file, in its directory. Until it has
// been renamed over the data file it is removed when it goes (and the
// directory synced), so that no failed save leaves it behind.
class NewFile {
 public:
  explicit NewFile(std::string file) : file_(std::move(file)), dir_(parentDirectory(file_)) {}
  ~NewFile() {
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

// Removes the new files that killed or crashed saves left beside file: the
// account's own regular files under the names new files get. Run under the
// lock, when no other save can be making one.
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
        st.st_uid != geteuid())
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
// place instead. existing is null when there is no file yet.
Outcome replaceFile(const Target& t, const std::string& text, const struct stat* existing) {
  NewFile f(t.file);
  if (int e = f.create(existing ? existing->st_mode & 07777 : 0644))
    return failedStep(t, Step::createNew, e);
  if (existing != nullptr) {
    if (int e = carryOwner(f.fd(), *existing)) return failedStep(t, Step::carryOwner, e);
    // After the owner, as a change of owner may clear set-id bits.
    if (fchmod(f.fd(), existing->st_mode & 07777) != 0)
      return failedStep(t, Step::carryMode, errno);
    if (int e = carryAttributes(t.file, f.fd())) return failedStep(t, Step::carryAttributes, e);
  }
  if (int e = writeAll(f.fd(), text)) return failedStep(t, Step::writeNew, e);
  if (fsync(f.fd()) != 0) return failedStep(t, Step::syncNew, errno);
  if (int e = f.link()) return failedStep(t, Step::linkNew, e);
  if (int e = f.renameOverFile()) return failedStep(t, Step::renameNew, e);
  // The new content is in place and synced; a failure to close or to sync
  // the directory is reported all the same.
  if (int e = f.close()) return failedStep(t, Step::closeNew, e);
  if (int e = syncDirectory(parentDirectory(t.file))) return failedStep(t, Step::syncDirectory, e);
  return {};
}

// Reserves the blocks for size bytes without changing the file's length, so
// that writing them afterwards cannot run out of space; 0 or errno.
int reserve(int fd, size_t size) {
  int rc;
  while ((rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
         errno == EINTR) {
  }
  return rc == 0 ? 0 : errno;
}

// The message for a failed in-place step; a dangling link whose directory is
// missing names that directory.
std::string inPlaceError(const Target& t, Step step, int e) {
  if (step == Step::openInPlace && e == ENOENT && t.file != t.path)
    return "open " + t.path + ": the directory of its link's target, " + parentDirectory(t.file) +
           ", does not exist";
  return fileError(operationOf(step), t.path, e);
}

// Writes text over the file itself, keeping its identity, links and owner
// (rule 5). With journal set, the new content is first made safe in the side
// file, which finishes the save should it be cut short; it stays when the
// in-place write fails, for the same reason.
Result<> writeInPlace(const Target& t, const std::string& text, bool journal) {
  bool created = false;
  FileDescriptor fd(open(t.file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.isOpen() && errno == ENOENT) {
    fd = FileDescriptor(open(t.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = fd.isOpen();
  }
  if (!fd.isOpen()) return failure(inPlaceError(t, Step::openInPlace, errno));
  // A file this save made holds nothing anyone had: taken away again on a
  // failure rather than left damaged.
  auto fail = [&](Step step, int e) {
    if (created && unlink(t.file.c_str()) == 0) (void)syncDirectory(parentDirectory(t.file));
    return Result<>(failure(inPlaceError(t, step, e)));
  };
  if (int e = reserve(fd.get(), text.size());
      e != 0 && afterFailure(Step::reserve, e) == Next::fail)
    return fail(Step::reserve, e);
  const std::string side = journalPath(t.path);
  bool journaled = false;
  if (journal && !created) {
    int e = writeJournal(side, text);
    if (e != 0 && afterFailure(Step::journal, e) == Next::fail) return fail(Step::journal, e);
    journaled = e == 0;
  }
  if (int e = writeAll(fd.get(), text)) return fail(Step::writeInPlace, e);
  if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return fail(Step::truncateInPlace, errno);
  if (fsync(fd.get()) != 0) return fail(Step::syncInPlace, errno);
  if (int e = fd.close()) return fail(Step::closeInPlace, e);
  if (created) (void)syncDirectory(parentDirectory(t.file));
  // The file holds the new content now; a side file that cannot be removed
  // holds the same and does no harm.
  if (journaled) (void)removeJournal(side);
  return success();
}

// The data file's own text decoded; errors name path.
Result<Stopwatches> decode(const std::string& path, std::string_view text) {
  Result<Stopwatches> decoded = decodeStopwatches(text);
  if (!decoded.ok()) decoded.error = path + ": " + decoded.error;
  return decoded;
}

// Reads the whole regular file at t.file (rule 7 for the messages).
Result<Stopwatches> readDataFile(const Target& t) {
  struct stat st{};
  if (stat(t.file.c_str(), &st) != 0) return success(Stopwatches{});
  const std::string notRegular = "read " + t.path + ": not a regular file";
  // A FIFO, socket or device is refused unopened: opening one may wait or
  // act.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failure(notRegular);
  // O_NONBLOCK: should a FIFO take the file's place after the check above,
  // opening it does not wait for a writer. It changes nothing for a regular
  // file.
  FileDescriptor fd(open(t.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.isOpen()) return failure(fileError("open", t.path, errno));
  if (fstat(fd.get(), &st) != 0) return failure(fileError("read", t.path, errno));
  if (S_ISDIR(st.st_mode)) return failure(fileError("read", t.path, EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(notRegular);
  if (static_cast<unsigned long long>(st.st_size) > maxDataFileSize)
    return failure(fileError("read", t.path, EFBIG));
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  if (int e = readAll(fd.get(), maxDataFileSize, &text))
    return failure(fileError("read", t.path, e));
  return decode(t.path, text);
}

Result<Stopwatches> load(const Target& t, const StoreLock& lock) {
  const std::string side = journalPath(t.path);
  std::string text;
  Journal journal = readJournal(side, &text);
  if (journal == Journal::complete) {
    // A save was cut short after its side file was complete: the side file
    // holds the mapping, and under the lock the save is finished now.
    if (lock.held()) {
      if (Result<> finished = writeInPlace(t, text, false); !finished.ok())
        return failure(finished.error);
      (void)removeJournal(side);
    }
    return decode(t.path, text);
  }
  // A torn side file: the save it belonged to never touched the data file.
  if (journal == Journal::torn && lock.held()) (void)removeJournal(side);
  return readDataFile(t);
}

}  // namespace

Result<Stopwatches> loadStopwatches(const std::string& path, const StoreLock& lock) {
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  // Running out of memory is the one failure that comes as an exception;
  // it is reported like any other failed load.
  try {
    return load({path, std::move(file.value)}, lock);
  } catch (const std::bad_alloc&) {
    return failure(fileError("read", path, ENOMEM));
  }
}

Result<> saveStopwatches(const std::string& path, const StoreLock& lock,
                         const Stopwatches& stopwatches) {
  if (!lock.error.empty()) return failure(lock.error);
  Result<std::string> encoded = encodeStopwatches(stopwatches);
  if (!encoded.ok()) return failure(encoded.error);
  Result<std::string> file = linkTarget(path);
  if (!file.ok()) return failure(file.error);
  Target t{path, std::move(file.value)};
  if (lock.held()) removeLeftovers(t.file);

  // More links, a file we may not write (one made read-only keeps being
  // refused) and anything but a regular file are written in place.
  struct stat st{};
  bool exists = lstat(t.file.c_str(), &st) == 0;
  bool replaceable = exists ? S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                                  faccessat(AT_FDCWD, t.file.c_str(), W_OK, AT_EACCESS) == 0
                            : errno == ENOENT;
  if (replaceable) {
    Outcome o = replaceFile(t, encoded.value, exists ? &st : nullptr);
    if (o.kind == Outcome::Kind::failed) return failure(o.error);
    if (o.kind == Outcome::Kind::saved) return success();
  }
  return writeInPlace(t, encoded.value, lock.held());
}
