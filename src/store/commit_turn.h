// The turn to commit a save where several machines share the data file's
// directory and flock orders the commands of one machine only.
#pragma once

#include <string>

// On a FUSE file system (sshfs and the like) the kernel keeps flock to the
// one machine, so two machines' saves can both pass their check that the
// file is still the one they loaded, and the later rename loses the
// earlier one's change. There the check and the commit are made inside a
// turn: a file NAME.commit made with O_EXCL, which the server makes for one
// machine only, held for the few round trips from the check to the end of
// the rename or the in-place write. Elsewhere (local disks, NFS, whose
// locks the server keeps) taking it does nothing.
class CommitTurn {
 public:
  CommitTurn() = default;
  ~CommitTurn();
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;

  // Takes the turn beside file, waiting while another command holds it
  // (nothing to take when this process holds it already); 0 or errno:
  // ETIMEDOUT when it was held, and kept changing hands, past the lock's
  // bound. A turn whose holder was killed stays unchanged: once it has not
  // changed for commitTurnStaleMillis it is removed and taken.
  int take(const std::string& file);

  // Gives the turn back (done when it goes, too).
  void release();

 private:
  std::string path_;  // set while held
};

// How long a turn held without change counts as live: a commit takes a few
// round trips to the server.
constexpr long long commitTurnStaleMillis = 10'000;
