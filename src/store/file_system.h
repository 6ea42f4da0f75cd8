// What the store must know of the file system a file is on, asked of it
// once (statfs) and carried with what it serves: a save's target, the
// lock's file, the file written in place.
#pragma once

#include <string>

namespace store {

struct FileSystem {
  // Reached over a network, or through a user-space server (FUSE): a reply
  // can be lost after the call took effect, so a failed commit is looked
  // into (on a local disk an error is the device's, and it stands), and a
  // file's times are set by the server's clock, which this machine's may
  // disagree with.
  bool overNetwork = false;
  // Shared by machines whose flock does not order them all: FUSE, where
  // flock stays on each machine; NFS, where a machine whose flock is
  // refused takes the turn as its lock and a mount with local_lock keeps
  // flock to itself; and SMB, where the turn is every command's lock, but a
  // command that looks again at a data file found absent holds no lock yet
  // (no lock file). A save checks and commits inside the turn to commit.
  bool needsTurn = false;
  // NFS: a blocked flock loses its place on the server each time it is
  // woken, and a lock freed reaches a queued waiter only through a call
  // back, which can be lost; the lock is asked for again without blocking.
  bool pollsLock = false;
  // SMB: flock keeps no command apart, not even those of one machine (a
  // contended lock is answered EACCES at first, after which another
  // machine is granted it while it is still held; with nobrl every command
  // is). The turn is the lock.
  bool turnIsLock = false;
  // Swaps two names in one step (renameat2's RENAME_EXCHANGE: ext4, xfs,
  // btrfs, tmpfs), so that a replacing save gets back the file it replaced
  // and can tell whether it was the one its load read: another program
  // (a sync engine) may have put its own in the name just before.
  bool exchanges = false;
  // Copy-on-write (btrfs): an overwrite needs new blocks, so reserving a
  // file's length is not enough room.
  bool copiesOnWrite = false;
};

// The file system of the directory dir, and of the open file fd. One that
// cannot be asked is taken for a local disk, which needs none of the above;
// this is the one place that decides so.
FileSystem fileSystemAt(const std::string& dir);
FileSystem fileSystemOfOpen(int fd);

}  // namespace store
