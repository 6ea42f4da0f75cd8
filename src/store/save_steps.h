// The steps of a save, and what the save does when one of them fails: one
// table (afterFailure) read in one place (SaveRun::failed). Shared by the
// files of the data file's code (data_file.cpp, replace.cpp, in_place.cpp,
// load.cpp); nothing outside the store uses it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "result.h"
#include "store/file_stamp.h"

// Larger data files are refused rather than read: a real one holds about
// 50 bytes an entry.
constexpr size_t maxDataFileSize = size_t{1} << 30;

// What a failed call may have done: on a file system reached over a network
// (or through a user-space server) a reply can be lost after the call took
// effect; on a local one an error is the device's and it stands.
enum class FileSystemKind { local, overNetwork };

// The data file as a save or a load sees it, and where the files beside it
// live (the rules block in data_file.cpp says why).
struct Target {
  std::string shown;     // the path a user named, which every message shows
  std::string real;      // the file it leads to: shown itself unless a symbolic link
  std::string sideFile;  // the side file: beside shown
  FileSystemKind kind = FileSystemKind::local;  // of real's directory
};

FileSystemKind fileSystemKindOf(const std::string& dir);

// The steps whose failure is decided on, in the order each path takes them
// (replace.cpp and in_place.cpp list them again as code, in that order).
enum class Step {
  // Replacing.
  createNew,        // the replacing file
  carryOwner,       // fchown to the old owner and group
  carryMode,        // fchmod to the old mode
  carryAttributes,  // the old ACL and extended attributes
  writeNew,
  syncNew,
  linkNew,   // a fresh name for the unnamed file
  closeNew,  // before the rename: a close can report a failed write
  takeTurn,  // where flock stays on one machine (commit_turn.h)
  renameNew,
  linkAsFile,     // the commit where there was no file: a link never replaces one
  syncDirectory,  // the rename made durable
  // In place.
  openInPlace,
  statInPlace,
  readInPlace,       // the content before
  reserve,           // fallocate, and the free space a copy-on-write file system needs
  reserveByWriting,  // the growth written past the end, where fallocate is missing
  openSideFile,
  writeSideFile,
  syncSideFile,  // the side file and its directory
  overwrite,     // the first byte of the file changes here
  truncateInPlace,
  syncInPlace,
  closeInPlace,
  removeSideFile,  // the commit: the side file's removal, made durable
};

// What a save does when a step fails.
enum class Answer {
  fail,              // the save fails with the step's error; nothing was changed
  writeInPlace,      // the replacing is given up (and undone): the file is written in place
  reserveByWriting,  // no fallocate here: the growth is written as blanks instead
  goOnUnprotected,   // no side file can be had: the in-place write goes on without one
  goOnWithoutTurn,   // no turn can be had here: the commands are ordered by flock alone
  rollBack,          // the file was being written: the content before goes back, and it fails
  doneIfNewContent,  // a reply may have been lost: the save is done if the file holds its text
  changedUnlessNewContent,  // the name is taken: done if the file holds its text (a reply lost),
                            // else the file changed since its load
  renameInstead,            // no links here: the commit is a rename
};

// The table: what the save does when step fails with errno e on a file
// system of kind.
Answer afterFailure(Step step, int e, FileSystemKind kind);

// The operation a step's failure is reported as ("open", "sync", ...).
const char* operationOf(Step step);

// How a path of the save ended: saved, failed, not written as the file
// changed since the load, or (the replacing path only) to be written in
// place instead.
struct Outcome {
  enum class Kind { saved, failed, fileChanged, writeInPlace } kind = Kind::saved;
  std::string error;  // for failed
};

// The message for step failing with e.
std::string stepError(const Target& t, Step step, int e);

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

// The two paths of a save (replace.cpp, in_place.cpp). existing is null
// when there is no file yet; loaded is what the load saw.
Outcome replaceFile(const Target& t, const std::string& text, const struct stat* existing,
                    const FileStamp* loaded);
Outcome saveInPlace(const Target& t, const std::string& text, const FileStamp* loaded);

// A name beside file that no file has, of the form the leftover rule below
// knows (FILE.new-PID-NANOS-N): the process and a clock reading make it
// unique per call (replace.cpp).
std::string freshNewFileName(const std::string& file);

// Removes the new files that killed saves left beside file, on a file
// system of kind (replace.cpp).
void removeLeftovers(const std::string& file, FileSystemKind kind);

// The end of a path at step, which failed with e, where the answer ends it
// there: fail, or write in place. A path that can go on, roll back or look
// again after a step asks afterFailure itself first.
Outcome endAt(const Target& t, Step step, int e);
