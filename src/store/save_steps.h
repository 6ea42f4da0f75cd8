// The steps of a save, by family, and what the save does when one of them
// fails: one table per family (afterFailure), whose answers are of the
// family's own type, so that a reader is never handed an answer it does not
// handle; each is read in one function, by a switch without a default.
// Shared by the files of the data file's code (data_file.cpp, replace.cpp,
// in_place.cpp, load.cpp); nothing outside the store uses it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "result.h"
#include "store/file_stamp.h"
#include "store/file_system.h"
#include "store/side_file.h"

namespace store {

class CommitTurn;

// Larger data files are refused rather than read: a real one holds about
// 50 bytes an entry.
constexpr size_t maxDataFileSize = size_t{1} << 30;

// The data file as a save or a load sees it, and where the files beside it
// live (the rules block in data_file.cpp says why).
struct Target {
  std::string shown;     // the path a user named, which every message shows
  std::string real;      // the file it leads to: shown itself unless a symbolic link
  std::string sideFile;  // the side file: beside shown
  FileSystem fs;         // of real's directory: asked once by a save, and by a load only
                         // where it acts on a side file
};

// Replacing, up to the commit: the new file (replace.cpp), in this order.
enum class NewFileStep {
  create,           // the replacing file
  carryOwner,       // fchown to the old owner and group
  carryMode,        // fchmod to the old mode
  carryAttributes,  // the old ACL and extended attributes
  write,
  sync,
  link,   // a fresh name for the unnamed file
  close,  // before the rename: a close can report a failed write
};
enum class NewFileAnswer {
  fail,          // the save fails with the step's error; nothing was changed
  writeInPlace,  // the replacing is given up (and undone): the file is written in place
};
NewFileAnswer afterFailure(NewFileStep step, int e);

// Taking the turn to commit (commit_turn.h), on either path.
enum class TurnStep { take };
enum class TurnAnswer {
  fail,             // the save fails; nothing was changed
  goOnWithoutTurn,  // no turn can be had here: the commands are ordered by flock alone
};
TurnAnswer afterFailure(TurnStep step, int e);

// The replacing save's commit, after the check that the file is the one
// loaded.
enum class CommitStep {
  rename,         // the new file over the data file
  exchange,       // the new file swapped with the data file, where names can be swapped
  linkAsFile,     // where there was no file: a link never replaces one
  syncDirectory,  // the rename made durable
};
enum class CommitAnswer {
  fail,                     // the save fails; the file holds what it held
  failHoldingNewContent,    // the save fails, and says that the file holds the new content
  writeInPlace,             // no rename here (a mount point): the file is written in place
  doneIfNewContent,         // a reply may have been lost: done if the file holds its text
  changedUnlessNewContent,  // the name is taken: done if the file holds its text (a reply
                            // lost), else the file changed since its load
  renameInstead,            // no links or swaps here: the commit is a rename
  changedSinceLoad,         // the data file went since the check (another program's
                            // replace, half done): loaded and changed again
};
CommitAnswer afterFailure(CommitStep step, int e, const FileSystem& fs);

// Writing in place, up to the side file: the file is not touched yet
// (in_place.cpp), in this order.
enum class PrepareStep {
  open,
  stat,
  read,              // the content before
  reserve,           // fallocate, and the free space a copy-on-write file system needs
  reserveByWriting,  // the growth written past the end, where fallocate is missing
};
enum class PrepareAnswer {
  fail,              // the save fails; the file is as it was
  reserveByWriting,  // no fallocate here: the growth is written as blanks instead
};
PrepareAnswer afterFailure(PrepareStep step, int e);

// The side file's parts (side_file.h).
enum class SideFileAnswer {
  fail,             // the save fails; the file is as it was
  goOnUnprotected,  // no side file can be had: the in-place write goes on without one
};
SideFileAnswer afterFailure(SideFilePart part, int e);

// Writing in place, from the first byte on, and the commit.
enum class WriteStep {
  overwrite,  // the first byte of the file changes here
  truncate,
  sync,
  close,
  removeSideFile,  // the commit: the side file's removal, made durable
};
enum class WriteAnswer {
  rollBack,          // the content before goes back, and the save fails
  doneIfNewContent,  // the side file gone already (a sync engine spread its removal
                     // from another machine): done where the file holds the new
                     // content, rolled back otherwise
};
WriteAnswer afterFailure(WriteStep step, int e);

// The message for a step failing with e: the operation it is reported as
// ("open", "sync", ...), the path a user named, and the system's text.
std::string stepError(const Target& t, NewFileStep step, int e);
std::string stepError(const Target& t, TurnStep step, int e);
std::string stepError(const Target& t, CommitStep step, int e);
std::string stepError(const Target& t, PrepareStep step, int e);
std::string stepError(const Target& t, SideFilePart part, int e);
std::string stepError(const Target& t, WriteStep step, int e);

// The message for a call on t's side file failing with e: the data file's
// path first, as in every error, then the side file's, the one that failed.
std::string sideFileError(const Target& t, const char* op, int e);

// How a path of the save ended: saved, not written as the file changed
// since its load (another machine's command), or failed.
struct PathEnd {
  enum class Kind { saved, changedSinceLoad, failed } kind = Kind::saved;
  std::string error;  // for failed
};
inline PathEnd failedWith(std::string error) { return {PathEnd::Kind::failed, std::move(error)}; }
inline PathEnd changedSinceLoad() { return {PathEnd::Kind::changedSinceLoad, ""}; }

// Takes the turn to commit beside t's file where its file system needs one
// (or the process took it as its lock) until turn goes; a failure the table
// lets the save go on after is no turn. Errors name t.shown.
Result<> takeTurn(const Target& t, CommitTurn* turn);

// Whether a save given what its load saw (none: nothing to check) finds the
// file changed since.
bool changedSince(const FileStamp* loaded, const FileStamp& now);

// What the regular file at t.real holds now, into *now; false when it
// cannot be read.
bool readNow(const Target& t, std::string* now);

// Writes text from the start of fd's file, padded with blanks up to length,
// in one write; 0 or errno.
int overwrite(int fd, const std::string& text, size_t length);

// Puts before back into the file at t.real, the one of inode (0: any):
// written over whatever it holds, cut to its length and synced. The failure
// names its operation.
Result<> writeBack(const Target& t, const std::string& before, ino_t inode);

}  // namespace store
