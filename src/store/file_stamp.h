// What a load saw of the data file, checked again just before a save
// commits: flock orders the commands of one machine only, and on a file
// system shared by several (sshfs, and NFS where its locks do not reach the
// server) a command of another machine may have changed the file since.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace store {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, statusChanged{};  // the modification and change (ctime) times
  // Set when the load found a save cut short that it could not roll back
  // (a read-only file system, say): the mapping loaded is the one before
  // that save, to be shown, and a save fails with this error.
  std::string cannotChange;
};

// What st describes.
FileStamp stampOf(const struct stat& st);

// What fd's file is now, asked of the server on a network file system
// rather than of what the kernel cached; none when it cannot be told.
FileStamp stampOfOpen(int fd);

// The file at path as it is now; none where there is none. Opened, so that
// a network file system looks the name up again, and closed at once.
FileStamp stampAt(const std::string& path);

// Whether two stamps describe the same file with the same content.
bool sameFile(const FileStamp& a, const FileStamp& b);

// The same, for a file renamed between the two, which sets its change
// time: device, inode, size and modification time.
bool sameFileRenamed(const FileStamp& a, const FileStamp& b);

}  // namespace store
