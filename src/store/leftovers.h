// The new files a replacing save makes beside the data file, and the rule
// by which what a killed save left of them goes.
//
// A new file is named FILE.new-PID-NANOS-N, exactly as freshNewFileName
// prints it: the process, a clock reading and a count make each name
// unique. The turn to commit, broken, is moved aside under such a name too.
// A file of that exact form, the account's own, regular, and last changed
// longer ago than any save can take (storeLockWait), is a leftover: the next
// save under the lock removes it. A newer one may belong to a save of
// another machine that shares the directory. Its age is its change time,
// which the file system's clock sets: the modification time can be set to
// anything, and an NFS client's exclusive create leaves a verifier in it
// until the attributes that follow are set. Where a server sets it, the age
// is counted from the server's now (the change time of a file made there
// just now), never from this machine's clock, which may disagree with the
// server's by minutes. A user's file of a similar name (a date, a number
// with a leading zero) is not one.
#pragma once

#include <string>

#include "store/file_system.h"

namespace store {

// A name beside file that no file has, of the form above.
std::string freshNewFileName(const std::string& file);

// Removes the leftovers beside file, on fs (its directory's); what cannot
// be listed, looked at or removed stays, and so does every one where the
// server's now cannot be asked.
void removeLeftovers(const std::string& file, const FileSystem& fs);

}  // namespace store
