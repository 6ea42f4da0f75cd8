// The system calls the store makes, in one table that a test can replace:
// every file operation of the data file, its journal, its lock and the turn
// to commit goes through systemCalls, so that a test can fail any one call
// with any errno in process and see what the store then does.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx);
  int (*statfs)(const char* path, struct statfs* fs);
  int (*fstatfs)(int fd, struct statfs* fs);
  int (*fstatvfs)(int fd, struct statvfs* vfs);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*listxattr)(const char* path, char* names, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*flock)(int fd, int operation);
  int (*futimens)(int fd, const timespec* times);
  DIR* (*opendir)(const char* path);
  dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
};

// The calls of the running system.
extern const SystemCalls realSystemCalls;

// The table the store calls through: realSystemCalls unless a test put
// another in its place.
extern SystemCalls systemCalls;
