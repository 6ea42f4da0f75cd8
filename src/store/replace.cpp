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
//  - Where the file system swaps names (file_system.h), the commit swaps
//    the new file with the data file instead of renaming over it, and
//    looks at what it swapped out: another program's replace (a sync
//    engine renaming its own file over the name) between the check and
//    the commit would otherwise be lost unseen. The file the load read is
//    removed; another is swapped back into the name, and the command
//    loads, changes and saves again. A name that went meanwhile (removed
//    before another program's rename) is a file changed since its load.
//  - Up to the rename a failure removes the new file again (and syncs the
//    directory): the file keeps its content. A new file that cannot be what
//    the old one was (owner, attributes), or that finds no room, gives way
//    to writing in place.
//  - After the rename the file holds the new content. On a local disk a
//    failed directory sync stands, and the message says that the file holds
//    the new content, which a power loss may take back. Where a reply can
//    be lost (a network), a failed rename or sync is looked into: the file
//    holding the new content is a save done.
//  - What a killed save leaves, a new file under its fresh name, goes by
//    the leftover rule (leftovers.h).
#include "store/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "store/commit_turn.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/leftovers.h"
#include "store/system_calls.h"

namespace store {

namespace {

// The file that will replace the data file, in its directory. Its states,
// in order:
//   none     nothing made yet
//   unnamed  open, with no name (O_TMPFILE)
//   named    under a fresh name of its own, open or closed
//   exchanged swapped with the data file: it is the data file now, and its
//            fresh name holds the file it replaced (kept: it may be
//            another program's)
//   renamed  renamed over the data file: it is the data file now
// Until it is renamed or exchanged it is removed when it goes (and the directory
// synced), so that no failed save leaves it behind. A call in a state it
// does not belong to is a programming error, which stops the program.
class NewFile {
 public:
  enum class State { none, unnamed, named, exchanged, renamed };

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
    expect(state_ == State::none, "NewFile::create: made already");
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
    expect(state_ == State::unnamed, "NewFile::link: not made");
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
    expect(state_ == State::named, "NewFile::renameOverFile: not named");
    if (systemCalls.rename(name_.c_str(), file_.c_str()) != 0) return errno;
    state_ = State::renamed;
    return 0;
  }

  // Swaps the file at the fresh name with the data file: the new file into
  // the data file's name (exchanged), or, from there, the file swapped out
  // back into it (named again, the new file to go). 0 or errno, the state
  // as it was.
  int swap() {
    expect(state_ == State::named || state_ == State::exchanged, "NewFile::swap: not named");
    if (systemCalls.renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, file_.c_str(), RENAME_EXCHANGE) !=
        0)
      return errno;
    state_ = state_ == State::named ? State::exchanged : State::named;
    return 0;
  }

  // Whether the file swapped out is the one loaded describes (none: no
  // check asked), by what a rename keeps of it.
  bool swappedOutIs(const FileStamp* loaded) const {
    expect(state_ == State::exchanged, "NewFile::swappedOutIs: not exchanged");
    if (loaded == nullptr) return true;
    struct stat st{};
    return systemCalls.lstat(name_.c_str(), &st) == 0 && sameFileRenamed(*loaded, stampOf(st));
  }

  // Removes the file swapped out, the one loaded; should that fail, it is
  // a leftover.
  void dropSwappedOut() {
    expect(state_ == State::exchanged, "NewFile::dropSwappedOut: not exchanged");
    state_ = State::renamed;
    (void)systemCalls.unlink(name_.c_str());
  }

  const std::string& name() const { return name_; }

  // Links the named file as the data file, where there is none: a link,
  // unlike a rename, fails with EEXIST where a file has the name on the
  // server, whatever a client cached. Its fresh name then goes (what a
  // failed removal leaves is a leftover). 0 or errno.
  int linkAsFile() {
    expect(state_ == State::named, "NewFile::linkAsFile: not named");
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

// The end of the replacing path at step, which failed with e, before the
// commit: failed, or none where it gives way to writing in place.
std::optional<PathEnd> endAt(const Target& t, NewFileStep step, int e) {
  switch (afterFailure(step, e)) {
    case NewFileAnswer::writeInPlace: return std::nullopt;
    case NewFileAnswer::fail: return failedWith(stepError(t, step, e));
  }
  return failedWith(stepError(t, step, e));  // not reached
}

// A failed commit: where the reply may have been lost, done when the file
// holds text; where there was no file and the name is taken now, changed
// since the load unless it holds text; where links are refused, renamed
// instead; written in place where nothing can be renamed over; failed
// otherwise, saying so when the file is no longer the one loaded, when it
// cannot be looked at (the change may have been made), or (after the
// rename) that it holds the new content. None: written in place.
std::optional<PathEnd> afterCommitFailed(const Target& t, CommitStep step, int e,
                                         const std::string& text, const FileStamp* loaded,
                                         NewFile& f) {
  PathEnd failed = failedWith(stepError(t, step, e));
  std::string now;
  switch (afterFailure(step, e, t.fs)) {
    case CommitAnswer::fail: return failed;
    case CommitAnswer::failHoldingNewContent:
      failed.error += "; " + t.shown + " holds the new content, which a power loss may take back";
      return failed;
    case CommitAnswer::writeInPlace: return std::nullopt;
    case CommitAnswer::changedSinceLoad: return changedSinceLoad();
    case CommitAnswer::renameInstead:
      if (int renamed = f.renameOverFile())
        return afterCommitFailed(t, CommitStep::rename, renamed, text, loaded, f);
      return PathEnd{};
    case CommitAnswer::changedUnlessNewContent:
      if (!readNow(t, &now) || now != text) return changedSinceLoad();
      f.linkedAfterAll();
      return PathEnd{};
    case CommitAnswer::doneIfNewContent:
      // The connection gone too: whether the call took effect cannot be told.
      if (!readNow(t, &now)) {
        failed.error +=
            "; " + t.shown + " cannot be looked at now, and the change may have been made";
        return failed;
      }
      if (now == text) {
        if (step == CommitStep::linkAsFile)
          f.linkedAfterAll();
        else
          f.renamedAfterAll();
        return PathEnd{};
      }
      if (changedSince(loaded, stampAt(t.real)))
        failed.error += "; " + t.shown + " has changed since it was loaded";
      return failed;
  }
  return failed;  // not reached
}

// The commit by a swap of names: the file swapped out of the data file's
// name is dropped where it is the one loaded; another program's, put there
// since the check, is swapped back, and the file changed since its load.
// Saved: the directory is to be synced.
std::optional<PathEnd> exchangeOverFile(const Target& t, const std::string& text,
                                        const FileStamp* loaded, NewFile& f) {
  if (int e = f.swap()) return afterCommitFailed(t, CommitStep::exchange, e, text, loaded, f);
  if (f.swappedOutIs(loaded)) {
    f.dropSwappedOut();
    return PathEnd{};
  }
  if (int e = f.swap())
    return failedWith(stepError(t, CommitStep::exchange, e) + "; " + t.shown +
                      " holds the new content, and the file another program put in its place "
                      "just before is kept as " +
                      f.name());
  return changedSinceLoad();
}

// The commit, after the check: the swap where names can be swapped, the
// rename over the file elsewhere, and where there was no file a link,
// which a file that came meanwhile refuses (another machine's, which this
// one's cache hid). Saved: the directory is to be synced.
std::optional<PathEnd> commitNewFile(const Target& t, const std::string& text, bool existing,
                                     const FileStamp* loaded, NewFile& f) {
  if (existing && t.fs.exchanges) return exchangeOverFile(t, text, loaded, f);
  if (existing) {
    if (int e = f.renameOverFile())
      return afterCommitFailed(t, CommitStep::rename, e, text, loaded, f);
    return PathEnd{};
  }
  if (int e = f.linkAsFile())
    return afterCommitFailed(t, CommitStep::linkAsFile, e, text, loaded, f);
  return PathEnd{};
}

}  // namespace

std::optional<PathEnd> replaceFile(const Target& t, const std::string& text,
                                   const struct stat* existing, const FileStamp* loaded) {
  NewFile f(t.real);
  const mode_t mode = existing != nullptr ? existing->st_mode & 07777 : 0644;
  if (int e = f.create(mode)) return endAt(t, NewFileStep::create, e);
  if (existing != nullptr) {
    if (int e = carryOwner(f.fd(), *existing)) return endAt(t, NewFileStep::carryOwner, e);
    // The mode after the owner, as a change of owner may clear set-id bits.
    if (int e = errnoOf(systemCalls.fchmod(f.fd(), mode)))
      return endAt(t, NewFileStep::carryMode, e);
    if (int e = carryAttributes(t.real, f.fd())) return endAt(t, NewFileStep::carryAttributes, e);
  }
  if (int e = writeAll(f.fd(), text)) return endAt(t, NewFileStep::write, e);
  if (int e = errnoOf(systemCalls.fsync(f.fd()))) return endAt(t, NewFileStep::sync, e);
  if (int e = f.link()) return endAt(t, NewFileStep::link, e);
  if (int e = f.close()) return endAt(t, NewFileStep::close, e);
  // The check right before the rename, both inside the turn where one is
  // needed.
  CommitTurn turn;
  if (Result<> taken = takeTurn(t, &turn); !taken.ok()) return failedWith(taken.error);
  // A turn lost meanwhile means another machine may have committed.
  if (changedSince(loaded, stampAt(t.real)) || commitTurnLost()) return changedSinceLoad();
  std::optional<PathEnd> end = commitNewFile(t, text, existing != nullptr, loaded, f);
  if (!end.has_value() || end->kind != PathEnd::Kind::saved) return end;
  if (int e = syncDirectory(parentDirectory(t.real)))
    return afterCommitFailed(t, CommitStep::syncDirectory, e, text, loaded, f);
  return PathEnd{};
}

}  // namespace store
