// The side file that makes an in-place save safe across a power loss: the
// whole new content, written and synced before the data file is touched,
// and removed once the data file holds it.
#pragma once

#include <string>
#include <string_view>

// The side file of a data file: its path with ".journal" added.
std::string journalPath(const std::string& dataFile);

// Writes text, and a trailer that tells a complete side file from a torn
// one, to the side file (mode 0600, the account's own), then syncs it and
// its directory. 0 or the errno; EEXIST when the name is taken by anything
// but the account's own regular file.
int writeJournal(const std::string& path, std::string_view text);

enum class Journal { none, torn, complete };

// What is at path: no side file of the account's own, a torn one, or a
// complete one, whose content then goes to *text.
Journal readJournal(const std::string& path, std::string* text);

// Removes the side file and syncs its directory; 0 or the errno.
int removeJournal(const std::string& path);
