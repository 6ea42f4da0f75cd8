// The few file operations the store is built from, each retried where a
// signal interrupts it and returning 0 or the errno, and the one form of a
// file-system error message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/file_descriptor.h"

namespace store {

// The system's text for an errno value, first letter in lower case.
std::string errorText(int errnum);

// "op path: text", the form of every file-system error a user sees.
std::string fileError(std::string_view op, const std::string& path, int errnum);

// The directory part of a path: "a/b" gives "a", "b" gives ".", "/b" gives
// "/".
std::string parentDirectory(const std::string& path);

// The last element of a path: "a/b" gives "b".
std::string baseName(const std::string& path);

// 0 for a call that returned 0, its errno otherwise.
int errnoOf(int rc);

// Writes all of text to fd from its current offset.
int writeAll(int fd, std::string_view text);

// Reads fd to its end into *text, refusing (EFBIG) more than limit bytes.
int readAll(int fd, size_t limit, std::string* text);

// Stops the program (abort) unless holds: a call made in a state it does
// not belong to is a programming error, not a failure of the system, and
// must not flow on as one. what names the call and the state.
void expect(bool holds, const char* what);

// Whether errnum leaves open whether the call took effect: a server may have
// carried it out and its reply been lost.
bool replyMayBeLost(int errnum);

// Whether errnum says there is no room: no space, or the quota is used up.
bool noRoom(int errnum);

// Whether errnum says a directory does not take a new file: no rights, or a
// read-only file system.
bool refusesNewFiles(int errnum);

// Opens path (with O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC added,
// and mode 0600 for a file it creates) when it is the account's own
// regular file with one link, a file no other account can have made, and
// closes it to other accounts. The name is looked at (lstat) before it is
// opened. On failure the errno, and EEXIST when the name is taken by
// anything else (another account's file, a link, a FIFO, a device, a file
// with a second name), which is left as it is. otherNames says when a file
// with more names (a hard-linked snapshot of a home, cp -al) counts as the
// account's own too. *made, when given, tells whether this call made it.
enum class OtherNames {
  refused,
  allowed,
  ifEmpty,  // only an empty file of mode 0600, as a lock file is
};
FileDescriptor openOwnFile(const std::string& path, int flags, int* errnum,
                           OtherNames otherNames = OtherNames::refused, bool* made = nullptr);

// Makes the entries of a directory durable. A file system that cannot sync
// a directory (EINVAL) counts as done.
int syncDirectory(const std::string& dir);

}  // namespace store
