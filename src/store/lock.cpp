#include "store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/file_io.h"
#include "store/file_stamp.h"
#include "store/file_system.h"
#include "store/link_target.h"
#include "store/system_calls.h"

namespace store {

namespace {

// Errors that say no lock can be had on this directory or file system, as
// opposed to one held by someone else.
bool cannotLockHere(int errnum) {
  return errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOSYS || errnum == EINVAL;
}

void wakeUp(int) {}

// Wakes a blocked flock every period seconds, so that the wait can be
// bounded on the same clock as everything else; undone when it goes.
class PeriodicWakeUp {
 public:
  explicit PeriodicWakeUp(time_t period) {
    struct sigaction action{};
    action.sa_handler = wakeUp;  // no SA_RESTART: flock returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &old_);
    itimerval every{{period, 0}, {period, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~PeriodicWakeUp() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  PeriodicWakeUp(const PeriodicWakeUp&) = delete;
  PeriodicWakeUp& operator=(const PeriodicWakeUp&) = delete;

 private:
  struct sigaction old_{};
};

// When the lock file was last marked, as its server has it: on NFS another
// machine's mark is not in the attributes this machine cached.
timespec modified(int fd) { return stampOfOpen(fd).modified; }

// Tracks the lock file's marks while a command waits: the wait ends once
// no other command took the lock for its bound.
class QueueWatch {
 public:
  explicit QueueWatch(int fd) : fd_(fd), since_(wallAndMonotonicNow()), seen_(modified(fd)) {}

  // Whether the bound passed with no other command taking the lock.
  bool stuck(Duration wait) {
    timespec now = modified(fd_);
    if (now.tv_sec != seen_.tv_sec || now.tv_nsec != seen_.tv_nsec) {
      seen_ = now;
      since_ = nowOnClockOf(since_);
      return false;
    }
    return difference(nowOnClockOf(since_), since_) >= wait;
  }

 private:
  int fd_;
  Instant since_;
  timespec seen_;
};

// One try at the flock without waiting: 0 or the errno. A lock held by
// another answered EACCES, as a record lock may be, is held, not refused.
int tryLock(int fd) {
  if (systemCalls.flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EACCES ? EWOULDBLOCK : errno;
}

// The wait for the flock on NFS: asked for again every few tens of
// milliseconds, bounded as the blocking wait is.
int pollForLock(int fd, Duration wait) {
  QueueWatch queue(fd);
  Duration pause = 5 * nanosPerMilli;
  for (;;) {
    sleepFor(pause);
    const int e = tryLock(fd);
    if (e == 0) return 0;
    if (e != EWOULDBLOCK && e != EINTR) return e;
    if (queue.stuck(wait)) return ETIMEDOUT;
    pause = std::min<Duration>(pause * 2, 100 * nanosPerMilli);
  }
}

// The wait for the flock elsewhere: blocked, woken once a second to see
// whether the queue still moves.
int blockForLock(int fd, Duration wait) {
  PeriodicWakeUp wakeUps(1);
  QueueWatch queue(fd);
  while (systemCalls.flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
    if (queue.stuck(wait)) return ETIMEDOUT;
  }
  return 0;
}

// Takes the flock on fd. The wait is bounded by time in which no other
// command took the lock: each holder marks that it took it by setting the
// lock file's time (markTaken), so a long queue that moves is waited
// through, while a holder that stays (stopped, or on a hung file system)
// ends the wait after wait. 0, or the errno (ETIMEDOUT when the wait ran
// out, EWOULDBLOCK when wait is 0 and another holds it). Where the file
// system says so (polled: NFS, where a blocked wait loses its place on the
// server and a lock freed may never reach it), or a held lock is answered
// EACCES, the wait asks again without blocking.
int lockWithin(int fd, Duration wait, bool markTaken, bool polled) {
  const int first = systemCalls.flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  const bool heldByAnother = first == EWOULDBLOCK || first == EINTR || first == EACCES;
  if (first != 0 && !heldByAnother) return first;
  if (first != 0 && wait <= 0) return EWOULDBLOCK;
  if (first != 0) {
    int e = first == EACCES || polled ? pollForLock(fd, wait) : blockForLock(fd, wait);
    if (e != 0) return e;
  }
  if (markTaken) (void)systemCalls.futimens(fd, nullptr);
  return 0;
}

// Whether path still names the file open at fd: a lock on a file that was
// removed or replaced since it was opened keeps no other command out. The
// lock file is looked at as it is (a link there is not the lock file); the
// data file, locked in its place, through the links it is reached by, as
// it was opened.
bool stillNamed(int fd, const std::string& path, bool follow) {
  struct stat open{}, named{};
  const int rc =
      follow ? systemCalls.stat(path.c_str(), &named) : systemCalls.lstat(path.c_str(), &named);
  return systemCalls.fstat(fd, &open) == 0 && rc == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Opens the lock file: read-write where it can, as an NFSv4 client refuses
// an exclusive flock on a file not open for writing (its content is never
// written); read-only where writing is refused, as before. One with a
// second name is still the lock file while it is empty and of mode 0600 (a
// hard-linked snapshot of the home), not a link to another file.
FileDescriptor openLockFile(const std::string& path, LockFile how, int* e, bool* made) {
  const int create = how == LockFile::create ? O_CREAT : 0;
  FileDescriptor fd = openOwnFile(path, O_RDWR | create, e, OtherNames::ifEmpty, made);
  if (!fd.isOpen() && refusesNewFiles(*e))
    fd = openOwnFile(path, O_RDONLY | create, e, OtherNames::ifEmpty, made);
  return fd;
}

// The data file, opened to be locked in place of a lock file: read-write
// where it can, for NFSv4 as above.
FileDescriptor openDataFileToLock(const std::string& dataFile) {
  constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor fd(systemCalls.open(dataFile.c_str(), O_RDWR | flags, 0));
  if (!fd.isOpen()) fd = FileDescriptor(systemCalls.open(dataFile.c_str(), O_RDONLY | flags, 0));
  return fd;
}

// What is left of the process's tries at a flock refused for want of
// locks.
Duration refusedRetryLeft = lockRefusedRetry;

// lockWithin, tried again while it is refused for want of locks (ENOLCK)
// and the process's tries last.
int lockOrRetry(int fd, Duration wait, bool markTaken, bool polled) {
  constexpr Duration step = 20 * nanosPerMilli;
  int e = lockWithin(fd, wait, markTaken, polled);
  while (e == ENOLCK && refusedRetryLeft > 0) {
    sleepFor(step);
    refusedRetryLeft -= step;
    e = lockWithin(fd, wait, markTaken, polled);
  }
  return e;
}

// The error of a wait for the lock that ran out.
std::string heldTooLong(const std::string& dataFile, Duration wait) {
  return "lock " + dataFile + ": another command has held it for " +
         std::to_string(wait / nanosPerSecond) + " s without letting go";
}

// The turn beside dataFile taken as the lock where flock was refused, or
// cannot be trusted, for the reason why; *lock gets it, or the error that
// says why there is no lock.
void takeTurnAsLock(const std::string& dataFile, const std::string& why, Duration wait,
                    StoreLock* lock) {
  // Beside the file a save commits to, as the turn a save takes.
  Result<std::string> target = linkTarget(dataFile);
  const std::string file = target.ok() ? target.value : dataFile;
  int e = lock->turn.takeAsLock(file, wait);
  if (e == 0) return;
  if (e == ETIMEDOUT) {
    lock->error = heldTooLong(dataFile, wait);
  } else {
    lock->error = "lock " + dataFile + ": " + why + ", and its turn " + baseName(file) +
                  ".commit cannot be made: " + errorText(e);
  }
}

// Opens what is to be locked into lock->fd: the lock file, or, where none
// can be made here, the data file (*lockingDataFile). Where nothing is
// open afterwards, lock says why (or that there is no lock file).
void openToLock(const std::string& dataFile, LockFile how, StoreLock* lock, bool* lockingDataFile) {
  const std::string path = lockPath(dataFile);
  int e = 0;
  // EEXIST: the name is not the account's own regular file, so another
  // account could hold it.
  lock->fd = openLockFile(path, how, &e, &lock->made);
  if (lock->held()) return;
  if (e == ENOENT && how == LockFile::ifPresent) {
    lock->absent = true;
  } else if (e == EEXIST) {
    lock->error = "lock " + dataFile + ": " + path + " is not the account's own file";
  } else if (refusesNewFiles(e) || noRoom(e)) {
    // No lock file can be made here, so no new file can be either and
    // nothing is replaced: the data file, written only in place, is the
    // one thing to lock. Where it cannot be opened, the load or the save
    // says why.
    lock->fd = openDataFileToLock(dataFile);
    *lockingDataFile = true;
  } else if (e != ENOENT && e != ENOTDIR) {
    // (No directory: the save reports that itself.)
    lock->error = fileError("lock", dataFile, e);
  }
}

// One try at the lock: StoreLock as lockStore gives it, or, with *again
// set, one on a file that lost its name while it was taken.
StoreLock lockOnce(const std::string& dataFile, LockFile how, Duration wait, bool* again) {
  StoreLock lock;
  bool lockingDataFile = false;
  openToLock(dataFile, how, &lock, &lockingDataFile);
  if (!lock.held()) return lock;
  // Asked once of the file locked, for how its lock is to be had.
  const FileSystem fs = fileSystemOfOpen(lock.fd.get());
  if (fs.turnIsLock) {
    // As where flock is refused: a wait of 0 says busy.
    lock.release();
    if (wait <= 0)
      lock.busy = true;
    else
      takeTurnAsLock(dataFile, "flock does not keep SMB clients apart", wait, &lock);
    return lock;
  }
  // The data file, locked in place of a lock file, keeps its own times. A
  // wait of 0 does not try a refused flock again: it says busy.
  int e = wait > 0 ? lockOrRetry(lock.fd.get(), wait, !lockingDataFile, fs.pollsLock)
                   : lockWithin(lock.fd.get(), wait, !lockingDataFile, fs.pollsLock);
  if (e == 0) {
    const std::string locked = lockingDataFile ? dataFile : lockPath(dataFile);
    *again = !stillNamed(lock.fd.get(), locked, lockingDataFile);
    if (*again) lock.release();
    return lock;
  }
  lock.release();
  if (e == EWOULDBLOCK || (cannotLockHere(e) && wait <= 0)) {
    lock.busy = true;
  } else if (e == ETIMEDOUT) {
    lock.error = heldTooLong(dataFile, wait);
  } else if (cannotLockHere(e)) {
    // A lock refused is not a lock taken: the turn is the lock here.
    takeTurnAsLock(dataFile, errorText(e), wait, &lock);
  } else {
    lock.error = fileError("lock", dataFile, e);
  }
  return lock;
}

}  // namespace

std::string lockPath(const std::string& dataFile) { return dataFile + ".lock"; }

StoreLock lockStore(const std::string& dataFile, LockFile how, Duration wait) {
  // Bounded: only a file removed or replaced at each try keeps this going.
  for (int round = 0; round < 100; ++round) {
    bool again = false;
    StoreLock lock = lockOnce(dataFile, how, wait, &again);
    if (!again) return lock;
  }
  StoreLock lock;
  lock.error = "lock " + dataFile + ": " + lockPath(dataFile) + " keeps being replaced";
  return lock;
}

}  // namespace store
