// The power-loss checker's model: from the file-system calls one command
// made (recorded by the fault shim) and the tree it started from, every
// state a crash could leave on the disk, under two models of what persists.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// What persists across a power loss.
enum class DiskModel {
  // ext4 with data=ordered: directory operations persist in the order they
  // were made (a directory's fsync makes all before it durable); file data
  // not yet synced may be lost block by block or arrive as zeros.
  ext4Ordered,
  // Nothing persists before its fsync: each directory operation not yet
  // made durable by an fsync of its directory may or may not have
  // persisted, in any combination; file data as above.
  syncOnly,
};

// One entry of a tree: a directory, a regular file with its bytes, or a
// symbolic link with its target. Names of the same inode share its id: the
// inode's number for what was there before, a negative one for a file the
// trace made.
struct Entry {
  enum class Kind { directory, file, symlink } kind = Kind::file;
  long long inode = 0;
  std::string bytes;  // a file's content, a link's target
};

// A tree by full path.
using Tree = std::map<std::string, Entry>;

// The tree under root as it is now (not following links).
Tree snapshotTree(const std::string& root);

// Every distinct tree a crash at any moment of the trace could leave,
// starting from before. aliases names paths that are the same file as
// another path of before (a bind mount: mount point to source).
std::vector<Tree> crashStates(const Tree& before, const std::string& traceBytes, DiskModel model,
                              const std::map<std::string, std::string>& aliases = {});

// Makes tree under a new root: every path's prefix from is replaced by to,
// in link targets too. Files with one inode are hard links of each other.
void rebuildTree(const Tree& tree, const std::string& from, const std::string& to);
