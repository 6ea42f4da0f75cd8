// The time bound that the lock, the turn to commit and the leftover rule
// share.
#pragma once

#include "instant.h"

namespace store {

// How long a command waits while no other command takes the lock (or the
// turn) before it gives up and changes nothing. A save holds the lock for
// milliseconds (about 20 ms on a disk whose fsync takes 8 ms), so a queue
// of thousands of commands keeps moving and is waited through, however
// long it is; a minute in which no command took the lock means the holder
// is stuck (stopped, or on a hung file system). No save that still goes on
// takes longer, so a new file last changed before that is a leftover.
constexpr Duration storeLockWait = 60 * nanosPerSecond;

}  // namespace store
