// The side file of an in-place save, a rollback journal: the content the
// data file held before and the new content, written and synced before the
// data file is touched. Its durable removal is the save's commit; while it
// is there the save is not done, and a load under the lock puts the content
// before back. It is bound to its save by what a copy of the home keeps:
// its place, beside the path the user named, and both contents, so that it
// is applied only while the data file holds what the save can have left
// there. The device and inode numbers it records are not compared: a copy
// (cp -a, tar, rsync), a FUSE file system mounted again or a disk plugged
// in again gives the same file other numbers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "store/file_stamp.h"

namespace store {

// The save a side file belongs to: the file it writes.
struct SideFileBinding {
  dev_t device = 0;
  ino_t inode = 0;
};

// The side file of a data file: its path with ".journal" added.
std::string sideFilePath(const std::string& dataFile);

// The parts of writing a side file, for telling which one failed (and
// which operation its message names).
enum class SideFilePart {
  open,   // made, or opened and emptied: a failed ftruncate is the open's
  write,  // the contents and the trailer
  sync,   // made durable: the fsync, the close that reports a failed write,
          // and the directory's sync
};

// Writes text, the content before and the binding, with a trailer that
// tells a complete side file from a torn one, to the side file (mode 0600,
// the account's own), then syncs it and its directory. 0 or the errno,
// with the part that failed in *failed (a torn side file is removed again);
// EEXIST when the name is taken by anything but the account's own regular
// file with one link, EFBIG for contents larger than a side file holds.
int writeSideFile(const std::string& path, const SideFileBinding& binding, std::string_view text,
                  std::string_view before, SideFilePart* failed = nullptr);

struct SideFile {
  enum class State { none, unreadable, torn, complete } state = State::none;
  int error = 0;    // of an unreadable one: the errno
  FileStamp stamp;  // of the side file read, when there is one
  // Of a complete one:
  SideFileBinding binding;
  std::string text;    // the content the save meant
  std::string before;  // the content the file held before
};

// What is at path: no side file of the account's own, one that cannot be
// read (a failed call: it may be complete), a torn one (cut short, changed,
// larger than any save writes, or of another form), or a complete one. A
// regular file of the account's with more names (a hard-linked snapshot of
// the home) is its own all the same. Nothing larger than a side file can
// be is read.
SideFile readSideFile(const std::string& path);

// Removes the side file and syncs its directory, which commits an in-place
// save; 0 or the errno.
int removeSideFile(const std::string& path);

}  // namespace store
