#include "store/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

// Each entry is the C library's own function, except open, whose mode
// argument is variadic there.
const SystemCalls realSystemCalls = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::read,
    ::write,
    ::lseek,
    ::fsync,
    ::ftruncate,
    ::fallocate,
    ::fstat,
    ::stat,
    ::lstat,
    ::fstatat,
    ::statx,
    ::statfs,
    ::fstatfs,
    ::fstatvfs,
    ::faccessat,
    ::rename,
    ::unlink,
    ::unlinkat,
    ::linkat,
    ::mkdir,
    ::readlink,
    ::fchown,
    ::fchmod,
    ::listxattr,
    ::getxattr,
    ::fsetxattr,
    ::fremovexattr,
    ::flock,
    ::futimens,
    ::opendir,
    ::readdir,
    ::closedir,
};

SystemCalls systemCalls = realSystemCalls;
