/* Preloaded by the fault tests: makes one kind of file-system call that a
   save makes fail, to show that no failure loses the data file.
   TICKTRACK_FAULT names the call:
     create    open with O_CREAT
     write     write to a regular file
     partial   the first write to a regular file writes 100 bytes at most,
               every later one fails (a disk filling up mid-save)
     fsync     fsync of a regular file
     dirsync   fsync of a directory
     close     close of a regular file opened for writing
     rename    rename
     flock     flock (a file system without locks)
   TICKTRACK_FAULT_ERRNO gives the errno (default EIO). */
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

static int faultIs(const char* what) {
  const char* f = getenv("TICKTRACK_FAULT");
  return f != NULL && strcmp(f, what) == 0;
}

static int fail(void) {
  const char* e = getenv("TICKTRACK_FAULT_ERRNO");
  errno = e ? atoi(e) : EIO;
  return -1;
}

static int isKind(int fd, mode_t kind) {
  struct stat st;
  return fd > 2 && fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

/* The next definition of a function; copied through memcpy, as ISO C has
   no conversion from dlsym's object pointer to a function pointer. */
#define REAL(name) __typeof__(&name) real; \
  do { void* sym = dlsym(RTLD_NEXT, #name); memcpy(&real, &sym, sizeof real); } while (0)

typedef int (*OpenFunction)(const char*, int, ...);

static int openWith(const char* symbol, const char* path, int flags, va_list ap) {
  mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(ap, int) : 0;
  if ((flags & O_CREAT) && faultIs("create")) return fail();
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
    if (faultIs("write")) return fail();
    if (faultIs("partial")) {
      if (partialDone) return fail();
      partialDone = 1;
      if (n > 100) n = 100;
    }
  }
  REAL(write);
  return real(fd, buf, n);
}

int fsync(int fd) {
  if (faultIs("fsync") && isKind(fd, S_IFREG)) return fail();
  if (faultIs("dirsync") && isKind(fd, S_IFDIR)) return fail();
  REAL(fsync);
  return real(fd);
}

int close(int fd) {
  int writable = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
  int failIt = faultIs("close") && writable && isKind(fd, S_IFREG);
  REAL(close);
  int rc = real(fd);
  return failIt ? fail() : rc;
}

int rename(const char* from, const char* to) {
  if (faultIs("rename")) return fail();
  REAL(rename);
  return real(from, to);
}

int flock(int fd, int op) {
  if (faultIs("flock")) return fail();
  REAL(flock);
  return real(fd, op);
}
