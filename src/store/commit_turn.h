// The turn to commit a save where several machines share the data file's
// directory and flock orders the commands of one machine only, and the
// command's lock where flock is refused.
#pragma once

#include <string>

#include "instant.h"
#include "store/file_system.h"

namespace store {

// On a FUSE file system (sshfs and the like) the kernel keeps flock to the
// one machine, so two machines' saves can both pass their check that the
// file is still the one they loaded, and the later rename loses the
// earlier one's change. There the check and the commit are made inside a
// turn: a file NAME.commit made with O_EXCL, which the server makes for one
// machine only, held for the few round trips from the check to the end of
// the rename or the in-place write. NFS keeps flock across machines, but a
// machine whose flock is refused takes the turn as its lock and a mount
// with local_lock keeps flock to itself, so it is taken there too.
// Elsewhere (local disks) taking it does nothing, unless the process took
// the turn as its lock (takeAsLock).
//
// The turn holds "PID TOKEN RENEWAL": the process, a token drawn for this
// turn alone, and a count that a thread of the holder rewrites every
// commitTurnRenewMillis while it holds the turn, so that a live holder's
// turn keeps changing. A waiter that sees the same content for
// commitTurnAbandonedMillis (and up to commitTurnSpreadMillis more, drawn
// for each waiter), counted from when it first saw it, takes its
// holder for killed or stopped and breaks the turn: it renames the turn to
// a name of its own and goes on only when what it moved is what it saw.
// A holder therefore looks, just before it commits, whether the turn still
// names it (commitTurnLost).
//
// The states of the turn in a process, and what holds in each:
//   none     no turn held here: take makes one, where one is needed.
//   held     NAME.commit, made here with O_EXCL, names this process, and a
//            thread of it rewrites the count; a save may check and commit.
//            Taking it again does nothing. Given back (removed, only while
//            it still names this process) when the CommitTurn that took it
//            goes.
//   lost     the file no longer names this process: a waiter broke it.
//            commitTurnLost says so once and the turn counts as none; a
//            save does not commit, and the command takes it anew.
//   as lock  held, taken with takeAsLock where flock is refused: from then
//            on the process takes the turn in every save, whatever the file
//            system.
class CommitTurn {
 public:
  CommitTurn() = default;
  ~CommitTurn();
  CommitTurn(CommitTurn&& other) noexcept;
  CommitTurn& operator=(CommitTurn&& other) noexcept;
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;

  // Takes the turn beside file, on fs (file's directory's), where that
  // needs one or this process took the turn as its lock, waiting while
  // another command holds it (nothing to take when this process holds one
  // already); 0 or errno: ETIMEDOUT when one holder kept it, or nothing
  // changed, for the lock's bound.
  int take(const std::string& file, const FileSystem& fs);

  // Takes the turn beside file on any file system, as the command's lock
  // where flock is refused, waiting up to wait while no other command takes
  // it (0: only tries, EWOULDBLOCK when another holds it). From then on
  // this process takes the turn wherever take is called.
  int takeAsLock(const std::string& file, Duration wait);

  // Whether this object took the turn (and has not given it back).
  bool held() const { return generation_ != 0; }

  // Gives the turn back, if it still names this process (done when it goes,
  // too).
  void release();

 private:
  int takeWithin(const std::string& file, Duration wait);
  unsigned long long generation_ = 0;  // of the turn taken, 0 when none
};

// Whether this process took a turn that no longer names it: broken by a
// waiter that took this process for stopped or killed. Then the turn counts
// as given back, and a save is not to commit: the command loads and changes
// the file again, taking the turn anew. false when no turn is held.
bool commitTurnLost();

// How long a turn held without change counts as live: a holder rewrites it
// every commitTurnRenewMillis.
constexpr long long commitTurnAbandonedMillis = 10'000;
// How much longer each waiter waits, drawn at random up to this: see
// abandonmentBound in commit_turn.cpp.
constexpr long long commitTurnSpreadMillis = 2'000;
constexpr long long commitTurnRenewMillis = 2'000;

}  // namespace store
