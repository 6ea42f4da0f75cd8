// The system calls the store makes, written once: one row per call, with
// its name (the C library's function of that name), its result, its
// parameters, its arguments as the parameters name them, and the arguments
// that name the file it acts on (a path, a descriptor, a directory
// descriptor and a name in it, an open directory). The table of calls
// (system_calls.h) and the tests' table that fails them are made from it,
// so that a call is added, or its type changed, in this one place.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <ctime>

// X(name, result, (parameters), (arguments), (the file it acts on))
#define TICKTRACK_SYSTEM_CALLS(X)                                                                  \
  X(open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), (path))            \
  X(close, int, (int fd), (fd), (fd))                                                              \
  X(read, ssize_t, (int fd, void* buffer, size_t size), (fd, buffer, size), (fd))                  \
  X(write, ssize_t, (int fd, const void* buffer, size_t size), (fd, buffer, size), (fd))           \
  X(lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence), (fd))                  \
  X(fsync, int, (int fd), (fd), (fd))                                                              \
  X(ftruncate, int, (int fd, off_t length), (fd, length), (fd))                                    \
  X(fallocate, int, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length),    \
    (fd))                                                                                          \
  X(fstat, int, (int fd, struct stat* st), (fd, st), (fd))                                         \
  X(stat, int, (const char* path, struct stat* st), (path, st), (path))                            \
  X(lstat, int, (const char* path, struct stat* st), (path, st), (path))                           \
  X(fstatat, int, (int dirfd, const char* path, struct stat* st, int flags),                       \
    (dirfd, path, st, flags), (dirfd, path))                                                       \
  X(statx, int, (int dirfd, const char* path, int flags, unsigned mask, struct statx* sx),         \
    (dirfd, path, flags, mask, sx), (dirfd, path))                                                 \
  X(statfs, int, (const char* path, struct statfs* fs), (path, fs), (path))                        \
  X(fstatfs, int, (int fd, struct statfs* fs), (fd, fs), (fd))                                     \
  X(fstatvfs, int, (int fd, struct statvfs* vfs), (fd, vfs), (fd))                                 \
  X(faccessat, int, (int dirfd, const char* path, int mode, int flags),                            \
    (dirfd, path, mode, flags), (dirfd, path))                                                     \
  X(rename, int, (const char* from, const char* to), (from, to), (to))                             \
  X(renameat2, int, (int fromDir, const char* from, int toDir, const char* to, unsigned flags),    \
    (fromDir, from, toDir, to, flags), (toDir, to))                                                \
  X(unlink, int, (const char* path), (path), (path))                                               \
  X(unlinkat, int, (int dirfd, const char* path, int flags), (dirfd, path, flags), (dirfd, path))  \
  X(linkat, int, (int fromDir, const char* from, int toDir, const char* to, int flags),            \
    (fromDir, from, toDir, to, flags), (toDir, to))                                                \
  X(mkdir, int, (const char* path, mode_t mode), (path, mode), (path))                             \
  X(readlink, ssize_t, (const char* path, char* buffer, size_t size), (path, buffer, size),        \
    (path))                                                                                        \
  X(fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), (fd))                     \
  X(fchmod, int, (int fd, mode_t mode), (fd, mode), (fd))                                          \
  X(listxattr, ssize_t, (const char* path, char* names, size_t size), (path, names, size), (path)) \
  X(getxattr, ssize_t, (const char* path, const char* name, void* value, size_t size),             \
    (path, name, value, size), (path))                                                             \
  X(fsetxattr, int, (int fd, const char* name, const void* value, size_t size, int flags),         \
    (fd, name, value, size, flags), (fd))                                                          \
  X(fremovexattr, int, (int fd, const char* name), (fd, name), (fd))                               \
  X(flock, int, (int fd, int operation), (fd, operation), (fd))                                    \
  X(futimens, int, (int fd, const timespec* times), (fd, times), (fd))                             \
  X(opendir, DIR*, (const char* path), (path), (path))                                             \
  X(readdir, dirent*, (DIR * dir), (dir), (dir))                                                   \
  X(closedir, int, (DIR * dir), (dir), (dir))
