// Reading and writing the data file at configPath.
#pragma once

#include <string>

#include "store/json.h"
#include "store/stopwatches.h"

// The mapping and an error text, empty on success; on error the mapping is
// not to be used.
using LoadedStopwatches = DecodedStopwatches;

// The mapping the data file holds; an empty one when the file's metadata
// cannot be read (it does not exist, most often). Creates nothing.
LoadedStopwatches loadStopwatches();

// Writes the whole mapping. A writable regular file with one link (or none
// yet) is replaced through a new file in the same directory, synced and
// renamed over it, so a failed or interrupted save leaves the old content
// whole. A symbolic link, a file with more links, a file we may not write,
// or a directory that refuses new files is written in place, keeping the
// link and the file's identity (or failing as the in-place write does).
// Returns an empty text on success.
std::string saveStopwatches(const Stopwatches& stopwatches);

// An exclusive lock on the directory holding the data file, held by the
// commands that change it from their load until their save, so that two of
// them never interleave. When the lock cannot be had (no directory, a file
// system without locks) the command goes on without it.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  void release();

 private:
  int fd_ = -1;
};
