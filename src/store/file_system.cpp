#include "store/file_system.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include "store/system_calls.h"

namespace store {

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace {

// What a file system of type (statfs's f_type) is, or, where statfs
// failed (asked false), a local disk's answers.
FileSystem describe(bool asked, unsigned long type) {
  FileSystem fs;
  if (!asked) return fs;
  switch (type) {
    case NFS_SUPER_MAGIC:
      fs.pollsLock = true;
      fs.needsTurn = true;
      fs.overNetwork = true;
      break;
    case FUSE_SUPER_MAGIC:
      fs.needsTurn = true;
      fs.overNetwork = true;
      break;
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
      fs.turnIsLock = true;
      fs.needsTurn = true;
      fs.overNetwork = true;
      break;
    case 0x00C36400UL:  // Ceph
      fs.overNetwork = true;
      break;
    case BTRFS_SUPER_MAGIC:
      fs.copiesOnWrite = true;
      fs.exchanges = true;
      break;
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which the ext4 driver serves
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC: fs.exchanges = true; break;
    default: break;
  }
  return fs;
}

}  // namespace

FileSystem fileSystemAt(const std::string& dir) {
  struct statfs st{};
  const bool asked = systemCalls.statfs(dir.c_str(), &st) == 0;
  return describe(asked, static_cast<unsigned long>(st.f_type));
}

FileSystem fileSystemOfOpen(int fd) {
  struct statfs st{};
  const bool asked = systemCalls.fstatfs(fd, &st) == 0;
  return describe(asked, static_cast<unsigned long>(st.f_type));
}

}  // namespace store
