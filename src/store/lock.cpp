#include "store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_io.h"

namespace {

// Errors that say no lock can be had on this directory or file system, as
// opposed to one held by someone else.
bool cannotLockHere(int errnum) {
  return errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOSYS || errnum == EINVAL;
}

void wakeUp(int) {}

// Wakes a blocked flock once a second, so that the wait can be bounded on the
// same clock as everything else; undone when it goes.
class PeriodicWakeUp {
 public:
  PeriodicWakeUp() {
    struct sigaction action{};
    action.sa_handler = wakeUp;  // no SA_RESTART: flock returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &old_);
    itimerval every{{1, 0}, {1, 0}};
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

timespec modified(int fd) {
  struct stat st{};
  fstat(fd, &st);
  return st.st_mtim;
}

// Takes the flock on fd. The wait is bounded by time in which no other
// command took the lock: each holder marks its turn by setting the lock
// file's time (markTurns), so a long queue that moves is waited through,
// while a holder that stays (stopped, or on a hung file system) ends the
// wait after wait. 0, or the errno (ETIMEDOUT when the wait ran out,
// EWOULDBLOCK when wait is 0 and another holds it).
int lockWithin(int fd, Duration wait, bool markTurns) {
  int rc = flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno != EWOULDBLOCK && errno != EINTR) return errno;
  if (rc != 0 && wait <= 0) return EWOULDBLOCK;
  if (rc != 0) {
    PeriodicWakeUp wakeUps;
    Instant since = wallAndMonotonicNow();
    timespec seen = modified(fd);
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
      timespec now = modified(fd);
      if (now.tv_sec != seen.tv_sec || now.tv_nsec != seen.tv_nsec) {
        seen = now;
        since = nowOnClockOf(since);
      } else if (difference(nowOnClockOf(since), since) >= wait) {
        return ETIMEDOUT;
      }
    }
  }
  if (markTurns) (void)futimens(fd, nullptr);
  return 0;
}

// Whether path still names the file open at fd: a lock on a file that was
// removed or replaced since it was opened keeps no other command out. The
// lock file is looked at as it is (a link there is not the lock file); the
// data file, locked in its place, through the links it is reached by, as
// it was opened.
bool stillNamed(int fd, const std::string& path, bool follow) {
  struct stat open{}, named{};
  const int rc = follow ? stat(path.c_str(), &named) : lstat(path.c_str(), &named);
  return fstat(fd, &open) == 0 && rc == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// One try at the lock: StoreLock as lockStore gives it, or, with *again
// set, one on a file that lost its name while it was taken.
StoreLock lockOnce(const std::string& dataFile, LockFile how, Duration wait, bool* again) {
  StoreLock lock;
  const std::string path = lockPath(dataFile);
  int e = 0;
  bool lockingDataFile = false;
  // EEXIST: the name is not the account's own regular file, so another
  // account could hold it.
  lock.fd = openOwnFile(path, how == LockFile::create ? O_RDONLY | O_CREAT : O_RDONLY, &e);
  if (!lock.held()) {
    if (e == ENOENT && how == LockFile::ifPresent) {
      lock.absent = true;
    } else if (e == EEXIST) {
      lock.error = "lock " + dataFile + ": " + path + " is not the account's own file";
    } else if (refusesNewFiles(e) || e == ENOSPC || e == EDQUOT) {
      // No lock file can be made here, so no new file can be either and
      // nothing is replaced: the data file, written only in place, is the
      // one thing to lock. Where it cannot be opened, the load or the save
      // says why.
      lock.fd =
          FileDescriptor(open(dataFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      lockingDataFile = true;
    } else if (e != ENOENT && e != ENOTDIR) {
      // (No directory: the save reports that itself.)
      lock.error = fileError("lock", dataFile, e);
    }
    if (!lock.held()) return lock;
  }
  // The data file, locked in place of a lock file, keeps its own times.
  e = lockWithin(lock.fd.get(), wait, !lockingDataFile);
  if (e == 0) {
    *again = !stillNamed(lock.fd.get(), lockingDataFile ? dataFile : path, lockingDataFile);
    if (*again) lock.release();
    return lock;
  }
  lock.release();
  if (e == EWOULDBLOCK) {
    lock.busy = true;
  } else if (e == ETIMEDOUT) {
    lock.error = "lock " + dataFile + ": another command has held it for " +
                 std::to_string(wait / nanosPerSecond) + " s without letting go";
  } else if (!cannotLockHere(e)) {
    lock.error = fileError("lock", dataFile, e);
  }
  return lock;
}

}  // namespace

std::string lockPath(const std::string& dataFile) { return dataFile + ".lock"; }

StoreLock lockStore(const std::string& dataFile, LockFile how, Duration wait) {
  // Bounded: only a file removed or replaced at each turn keeps this going.
  for (int round = 0; round < 100; ++round) {
    bool again = false;
    StoreLock lock = lockOnce(dataFile, how, wait, &again);
    if (!again) return lock;
  }
  StoreLock lock;
  lock.error = "lock " + dataFile + ": " + lockPath(dataFile) + " keeps being replaced";
  return lock;
}
