// Files as the tests make and read them, shared by the unit and the
// end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "store/side_file.h"
#include "store/stopwatches.h"

// The whole file at path; empty when it cannot be read.
std::string readFile(const std::string& path);

// Writes text over the file at path in place: the same inode, truncated
// first, as an editor that saves in place does. False when it failed.
bool overwriteFile(const std::string& path, const std::string& text);

ino_t inodeOf(const std::string& path);  // 0 when there is no such file
// Sets the file's modification time seconds back from now; false when it
// failed. Its change time becomes now, except on a file system that keeps
// none of its own (sshfs reports the modification time for both).
bool makeOlder(const std::string& path, int seconds);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);

// What .config holds after a command changed the data file: the data file
// and the lock file, which stays.
inline std::vector<std::string> dataFileAndLock() { return {".stopwatches", ".stopwatches.lock"}; }

// A data file of n entries named entry000000 on, as ticktrack writes it.
std::string dataFileText(int n);

// The mapping a data file holds; fails the test when it does not decode.
store::Stopwatches decodeFile(const std::string& path);

// Ticktrack's own timestamp of now minus ms milliseconds, in UTC.
std::string timestampMillisAgo(long long ms);

// Wall-clock now in nanoseconds since 1970.
long long wallNowNanos();

// The binding a side file of the file at path gets.
store::SideFileBinding bindingOf(const std::string& path);

// A fresh directory under /tmp, removed with everything in it when this
// goes.
struct ScratchDirectory {
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string path;
};
