// The side file that makes an in-place save safe across a power loss: the
// whole new content, written and synced before the data file is touched,
// and removed once the data file holds it. It is bound to its save: it
// names the file the save writes (device and inode) and holds what that
// file held before as well as what it is to hold, so that it is applied to
// that file only, and only while the file holds what the save can have left
// there.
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

// Writes text, the content before and the binding, with a trailer that
// tells a complete side file from a torn one, to the side file (mode 0600, the account's own),
// then syncs it and its directory. 0 or the errno; EEXIST when the name is
// taken by anything but the account's own regular file with one link.
int writeSideFile(const std::string& path, const SideFileBinding& binding, std::string_view text,
                  std::string_view before);

struct SideFile {
  enum class State { none, torn, complete } state = State::none;
  // Of a complete one:
  SideFileBinding binding;
  std::string text;    // the content the save meant
  std::string before;  // the content the file held before
};

// What is at path: no side file of the account's own, a torn one (cut
// short, changed, larger than any save writes, or of another form), or a
// complete one. Nothing larger than a side file can be is read.
SideFile readSideFile(const std::string& path);

// Removes the side file and syncs its directory; 0 or the errno.
int removeSideFile(const std::string& path);
