// Reading and writing the data file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "result.h"
#include "store/commit_turn.h"
#include "store/file_stamp.h"
#include "store/lock.h"
#include "store/stopwatches.h"

namespace store {

// The mapping the data file at path holds (on error not to be used); an
// empty one when there is no file. A save in place that a crash cut short
// is rolled back first from its side file when lock is held, and the
// mapping before it is what loads otherwise. Creates nothing else and never blocks. Errors name
// path, and a syntax error its line and column. *stamp, when given, gets what the mapping was read
// from.
Result<Stopwatches> loadStopwatches(const std::string& path, const StoreLock& lock,
                                    FileStamp* stamp = nullptr);

// How a save that did not fail ended: done, or nothing written because the
// file is no longer what the load saw (another machine's command changed
// it): the command loads again and makes its change again.
enum class Saved { done, fileChanged };

// Writes the whole mapping so that a failure, a kill or a power loss at any
// moment leaves the old content or the new: the file (behind a symbolic
// link, the file it points to) is replaced by a complete, synced copy, or,
// where its identity must stay, written in place behind a rollback journal
// (the side file), whose durable removal is the commit. Changes nothing when lock carries an error.
// With loaded given, the file must still be what it says. An error that leaves open whether a call
// took effect (a reply lost on a network) is looked into where a network can lose a reply: the file
// holding the new content is a save done. Fails at once with loaded->cannotChange. Errors name
// path.
Result<Saved> saveStopwatches(const std::string& path, const StoreLock& lock,
                              const Stopwatches& stopwatches, const FileStamp* loaded = nullptr);

// Takes the turn to commit (commit_turn.h) beside the file at path (behind
// a symbolic link, the file it points to) until turn goes, so that a
// command that found the file changed by another machine loads, changes
// and saves it again with no other machine's commit in between. Errors name
// path.
Result<> holdCommitTurn(const std::string& path, CommitTurn* turn);

}  // namespace store
