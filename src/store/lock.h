// The lock that serialises the commands that change the data file.
#pragma once

#include <string>

#include "instant.h"
#include "store/bounds.h"
#include "store/commit_turn.h"
#include "store/file_descriptor.h"

namespace store {

// An exclusive flock on the lock file beside the path a user named (its
// path with ".lock" added), which only the account can open: mode 0600, refused when
// another uid owns it. Held from a command's load to its save. Where flock
// is refused (a file system without locks, or a lock service missing) or
// cannot be trusted (SMB), the turn to commit (commit_turn.h) is taken in
// its place, as the lock. A held lock answered EACCES is waited for, not
// taken for a refusal of rights.
struct StoreLock {
  FileDescriptor fd;    // open while the flock is held
  CommitTurn turn;      // held while the turn is the lock
  bool absent = false;  // not held: there was no lock file, and none was made
  bool busy = false;    // not held: another command holds it, or flock was
                        // refused (a wait of 0)
  bool made = false;    // the lock file was made by this command
  std::string error;    // not held, and the data file must not be changed

  bool held() const { return fd.isOpen() || turn.held(); }
  // Whether a lock file was there before this command: some command has
  // saved here, so a data file found absent may be in the middle of
  // another program's replace.
  bool foundLockFile() const { return !absent && !made && (busy || held()); }
  void release() {
    fd.reset();
    turn.release();
  }
};

enum class LockFile { create, ifPresent };

// Waits for the lock until no command has taken it for wait; a wait of 0
// only tries, and says busy when another command holds it or flock was
// refused, so that a view goes on at once. Without it, and with no error,
// where nothing can be locked: a missing directory, or a directory that
// refuses the lock file (or has no room for it) with no data file in it.
// Where the lock file cannot be made for those reasons, the data file
// itself is locked. A lock file removed or replaced while this waited is
// not a lock: the lock is taken again on the file the name holds now.
// Where flock is refused, a transient refusal (ENOLCK) is tried again for
// up to lockRefusedRetry in all in the process, then the turn is taken;
// when neither can be had the error says why.
StoreLock lockStore(const std::string& dataFile, LockFile how, Duration wait = storeLockWait);

// How long a process tries flock again where it is refused for want of
// locks (an NFS client whose lock service is starting).
constexpr Duration lockRefusedRetry = 200 * nanosPerMilli;

// The lock file of a data file.
std::string lockPath(const std::string& dataFile);

}  // namespace store
