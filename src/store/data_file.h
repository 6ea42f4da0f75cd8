// Reading and writing the data file at configPath.
#pragma once

#include <string>

#include "result.h"
#include "store/file_descriptor.h"
#include "store/stopwatches.h"

// The mapping the data file holds (on error not to be used); an empty one when the file's metadata
// cannot be read (it does not exist, most often). Creates nothing, and
// never blocks: a data file that is not a regular file, or is over 1 GiB,
// is an error, and so is running out of memory while reading it.
Result<Stopwatches> loadStopwatches();

// Writes the whole mapping. A writable regular file with one link (or none
// yet) is replaced by a new file in the same directory, unnamed until it is
// complete and synced, then renamed over it with the old one's owner, group
// and permission bits, so a failed or killed save leaves the old content
// whole. A symbolic link, a file with more links, a file we may not write,
// a directory that refuses new files or has no room for them, an owner the
// new file cannot be given, and a data file that cannot be renamed over (a
// mount point) are written in place, with the space reserved first, keeping
// the file's identity. Every error names configPath.
Result<> saveStopwatches(const Stopwatches& stopwatches);

// An exclusive lock on the directory holding the data file, held by the
// commands that change it from their load until their save, so that two of
// them never interleave. When the lock cannot be had within a few seconds,
// or at all (no directory, a file system without locks), the command goes
// on without it.
class StoreLock {
 public:
  StoreLock();
  void release();

 private:
  FileDescriptor fd_;
};
