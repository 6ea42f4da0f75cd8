/* Preloaded by the fault tests: makes chosen kinds of file-system call
   that a save makes fail, to show that no failure loses the data file.
   TICKTRACK_FAULT lists them as CALL=ERRNO, separated by commas (an errno
   left out is EIO). The calls:
     create    open with O_CREAT or O_TMPFILE, of any file but the lock
               file (which every changing command opens before it loads)
     tmpfile   open with O_TMPFILE only (a file system without it)
     write     write to a regular file
     partial   the first write to a regular file writes 100 bytes at most,
               every later one fails (a disk filling up mid-save)
     fsync     fsync of a regular file
     dirsync   fsync of a directory
     fallocate fallocate
     close     close of a regular file opened for writing
     rename    rename
     flock     flock (a file system without locks)
   and one that slows instead of failing:
     slowfsync each fsync takes that many milliseconds more (a slow disk) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The errno to fail the call with, or 0 when it is not to fail. */
static int faultFor(const char* what) {
  const char* list = getenv("TICKTRACK_FAULT");
  size_t n = strlen(what);
  while (list != NULL && *list != '\0') {
    if (strncmp(list, what, n) == 0 && (list[n] == '=' || list[n] == ',' || list[n] == '\0'))
      return list[n] == '=' ? atoi(list + n + 1) : EIO;
    list = strchr(list, ',');
    if (list != NULL) ++list;
  }
  return 0;
}

/* Fails the call as listed for what: -1 with that errno. */
static int fail(const char* what) {
  errno = faultFor(what);
  return -1;
}

static int isKind(int fd, mode_t kind) {
  struct stat64 st; /* the 64-bit form: a large inode number fits */
  return fd > 2 && fstat64(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

/* The next definition of a function; copied through memcpy, as ISO C has
   no conversion from dlsym's object pointer to a function pointer. */
#define REAL(name)                       \
  __typeof__(&name) real;                \
  do {                                   \
    void* sym = dlsym(RTLD_NEXT, #name); \
    memcpy(&real, &sym, sizeof real);    \
  } while (0)

typedef int (*OpenFunction)(const char*, int, ...);

static int openWith(const char* symbol, const char* path, int flags, va_list ap) {
  int tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = (flags & O_CREAT) || tmpfile ? (mode_t)va_arg(ap, int) : 0;
  size_t len = strlen(path);
  int lockFile = len >= 5 && strcmp(path + len - 5, ".lock") == 0;
  if (((flags & O_CREAT) || tmpfile) && !lockFile && faultFor("create")) return fail("create");
  if (tmpfile && faultFor("tmpfile")) return fail("tmpfile");
  OpenFunction real;
  void* sym = dlsym(RTLD_NEXT, symbol);
  memcpy(&real, &sym, sizeof real);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static int partialDone = 0;
  if (isKind(fd, S_IFREG)) {
    if (faultFor("write")) return fail("write");
    if (faultFor("partial")) {
      if (partialDone) return fail("partial");
      partialDone = 1;
      if (n > 100) n = 100;
    }
  }
  REAL(write);
  return real(fd, buf, n);
}

int fsync(int fd) {
  int slow = faultFor("slowfsync");
  if (slow > 0) usleep((useconds_t)slow * 1000);
  if (faultFor("fsync") && isKind(fd, S_IFREG)) return fail("fsync");
  if (faultFor("dirsync") && isKind(fd, S_IFDIR)) return fail("dirsync");
  REAL(fsync);
  return real(fd);
}

int close(int fd) {
  int writable = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
  int failIt = faultFor("close") && writable && isKind(fd, S_IFREG);
  REAL(close);
  int rc = real(fd);
  return failIt ? fail("close") : rc;
}

int rename(const char* from, const char* to) {
  if (faultFor("rename")) return fail("rename");
  REAL(rename);
  return real(from, to);
}

int flock(int fd, int op) {
  if (faultFor("flock")) return fail("flock");
  REAL(flock);
  return real(fd, op);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  if (faultFor("fallocate")) return fail("fallocate");
  REAL(fallocate);
  return real(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  if (faultFor("fallocate")) return fail("fallocate");
  REAL(fallocate64);
  return real(fd, mode, offset, len);
}
