// The side file of an in-place save, a rollback journal: the content the
// data file held before and the new content, written and synced before the
// data file is touched. Its durable removal is the save's commit; while it
// is there the save is not done, and a load under the lock puts the content
// before back. It is bound to its save: it names the file the save writes
// (its inode; the device number it also records is not compared, as a disk
// plugged in again or a reboot can give the same file system another) and
// holds both contents, so that it is applied to that file only, and only
// while the file holds what the save can have left there.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The save a side file belongs to: the file it writes.
struct SideFileBinding {
  dev_t device = 0;
  ino_t inode = 0;
};

// The side file of a data file: its path with ".journal" added.
std::string sideFilePath(const std::string& dataFile);

// The parts of writing a side file, for telling which one failed.
enum class SideFilePart { open, write, sync };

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
  int error = 0;  // of an unreadable one: the errno
  // Of a complete one:
  SideFileBinding binding;
  std::string text;    // the content the save meant
  std::string before;  // the content the file held before
};

// What is at path: no side file of the account's own, one that cannot be
// read (a failed call: it may be complete), a torn one (cut short, changed,
// larger than any save writes, or of another form), or a complete one.
// Nothing larger than a side file can be is read.
SideFile readSideFile(const std::string& path);

// Removes the side file and syncs its directory, which commits an in-place
// save; 0 or the errno.
int removeSideFile(const std::string& path);
