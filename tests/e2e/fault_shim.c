/* Preloaded by the fault tests: makes chosen kinds of file-system call
   that a save makes fail, to show that no failure loses the data file.
   TICKTRACK_FAULT lists them as CALL=ERRNO or CALL@SUFFIX=ERRNO, separated
   by commas (an errno left out is EIO); with @SUFFIX the call fails only on
   a file whose path ends in SUFFIX (".journal", ".lock"; an unnamed file's
   path reads "/dir/#INODE (deleted)"). CALL=ERRNO*N fails only the first
   N such calls, as a fault that passes (a retry, a rollback then works).
   The calls:
     create    open with O_CREAT or O_TMPFILE, of any file but the lock
               file (which every changing command opens before it loads)
               unless a SUFFIX names it
     tmpfile   open with O_TMPFILE only (a file system without it)
     write     write to a regular file
     read      read of a regular file (ESTALE: a file another machine
               replaced under an NFS handle)
     partial   the first write to a regular file writes 100 bytes at most,
               every later one fails (a disk filling up mid-save); with
               @SUFFIX, of the files so named only
     fsync     fsync of a regular file
     dirsync   fsync of a directory
     fallocate fallocate
     truncate  ftruncate
     fchown, fchmod, fsetxattr
     link      linkat
     close     close of a regular file opened for writing
     rename    rename, and renameat2 (the swap of names a replacing save
               commits with where the file system offers it)
     renamelost rename or renameat2, carried out, then failed (a reply a
               network lost)
     writelost write to a regular file, carried out, then failed (as above)
     flock     flock (a file system without locks)
     userlookup getpwuid_r, every call (ERANGE: a buffer never large
               enough); the shim is preloaded before nss_wrapper for it
   and some that change timing instead of failing:
     slowfsync each fsync takes that many milliseconds more (a slow disk)
     flockstop the process stops itself (SIGSTOP) right after it has taken
               its first exclusive flock, holding it until a SIGCONT
     writestop @SUFFIX=N: the first write of more than N bytes to a file so
               named writes N bytes, then the process stops itself, and
               after a SIGCONT it writes the rest (a write under way, as a
               reader at that moment sees it)
     createstop the process stops itself right before its first create
               (as above: not of the lock file, nor of the turn NAME.commit,
               which a command may take as its lock), which a save makes
               after its load, until a SIGCONT
     openstop  the process stops itself right before its first open that
               creates nothing (of a file ending in SUFFIX, with @SUFFIX),
               until a SIGCONT
     openstop2 as openstop, a stop of its own: with another SUFFIX, a
               second stop in the same run
     renamestop the process stops itself right before its first rename or
               renameat2 (a replacing save's commit, after its check),
               until a SIGCONT
     unlinkstop @SUFFIX: the process stops itself right before its first
               unlink of a file so named, until a SIGCONT
     renamestop the process stops itself right before its first rename
               (to a name ending in SUFFIX, with @SUFFIX), until a SIGCONT
   and one that ends the process:
     killat    CALL=N: the process kills itself (SIGKILL) right before its
               Nth write, ftruncate or fsync of a regular file
   With TICKTRACK_FAULT_REPORT set to a file's path, every fault injected
   (the timing ones included) is recorded there as a line "CALL ERRNO PATH",
   so that a test can tell that its fault fired.
   With TICKTRACK_TRACE set to a file's path, it also records there every
   call that changes what a crash could leave, once it has succeeded, for
   the power-loss checker. One line a call, inodes by number, paths as
   given:
     create INO PATH      open made a new file (tmpfile INO: O_TMPFILE)
     write INO OFFSET LEN then LEN raw bytes
     truncate INO LEN
     fsync INO            of a file or a directory
     link INO PATH        linkat
     rename FROM TO
     exchange FROM TO     renameat2 with RENAME_EXCHANGE: the two names swap
     unlink PATH          unlink, and unlinkat with the directory resolved
     mkdir INO PATH */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The path of an open descriptor, into buf; "" when it has none. */
static const char* pathOf(int fd, char* buf, size_t size) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

static int endsWith(const char* s, const char* suffix, size_t n) {
  size_t len = strlen(s);
  return len >= n && strncmp(s + len - n, suffix, n) == 0;
}

/* The errno to fail what on path with (path may be null), or 0 when it is
   not to fail; *selected tells whether an entry named the path's suffix. */
static int faultOn(const char* what, const char* path, int* selected) {
  static int uses[64]; /* of each entry with *N, the calls it failed */
  const char* list = getenv("TICKTRACK_FAULT");
  size_t n = strlen(what);
  for (int entry = 0; list != NULL && *list != '\0'; ++entry) {
    const char* end = strchr(list, ',');
    if (end == NULL) end = list + strlen(list);
    if (strncmp(list, what, n) == 0 && strchr("=@,", list[n]) != NULL) {
      const char* at = list + n;
      int ok = 1, named = 0;
      if (*at == '@') {
        const char* stop = at + 1;
        while (stop < end && *stop != '=') ++stop;
        ok = path != NULL && endsWith(path, at + 1, (size_t)(stop - at - 1));
        named = 1;
        at = stop;
      }
      const char* count = *at == '=' ? memchr(at, '*', (size_t)(end - at)) : NULL;
      if (ok && count != NULL && entry < 64) {
        if (uses[entry] >= atoi(count + 1))
          ok = 0;
        else
          ++uses[entry];
      }
      if (ok) {
        if (selected != NULL) *selected = named;
        return *at == '=' ? atoi(at + 1) : EIO;
      }
    }
    list = *end == ',' ? end + 1 : end;
  }
  return 0;
}

static int faultFor(const char* what) { return faultOn(what, NULL, NULL); }

/* Records an injected fault for the test. */
static void report(const char* what, int errnum, const char* path) {
  const char* file = getenv("TICKTRACK_FAULT_REPORT");
  if (file == NULL) return;
  int saved = errno;
  int fd =
      (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[4200];
    int len = snprintf(line, sizeof line, "%s %d %s\n", what, errnum, path != NULL ? path : "");
    if (len > 0)
      syscall(SYS_write, fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line);
    syscall(SYS_close, fd);
  }
  errno = saved;
}

/* Before a call that changes a regular file: the kill point of killat. */
static void killPoint(const char* path) {
  static int calls = 0;
  int at = faultFor("killat");
  if (at > 0 && ++calls == at) {
    report("killat", at, path);
    raise(SIGKILL);
  }
}

/* Fails the call as listed for what on path: -1 with that errno. */
static int failOn(const char* what, const char* path, int errnum) {
  report(what, errnum, path);
  errno = errnum;
  return -1;
}

static int fail(const char* what) { return failOn(what, NULL, faultFor(what)); }

/* The errno to fail what on fd's file with, or 0; *path gets its path. */
static int faultOnFd(const char* what, int fd, char* path, size_t size) {
  pathOf(fd, path, size);
  return faultOn(what, path, NULL);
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

/* The trace, opened on first use; -1 when there is none. Written with the
   raw system call, past the write below. */
static int traceFd(void) {
  static int fd = -2;
  if (fd == -2) {
    const char* path = getenv("TICKTRACK_TRACE");
    fd = path == NULL ? -1
                      : (int)syscall(SYS_openat, AT_FDCWD, path,
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return fd;
}

static void traceBytes(const void* bytes, size_t n) {
  const char* p = bytes;
  while (n > 0) {
    long done = syscall(SYS_write, traceFd(), p, n);
    if (done <= 0) return;
    p += done;
    n -= (size_t)done;
  }
}

/* One record: the formatted line, then the payload (for write). */
static void trace(const void* payload, size_t n, const char* format, ...) {
  if (traceFd() < 0) return;
  int saved = errno;
  char line[8192];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (len < 0 || (size_t)len >= sizeof line - 1) len = (int)sizeof line - 2;
  line[len++] = '\n';
  traceBytes(line, (size_t)len);
  if (n > 0) traceBytes(payload, n);
  errno = saved;
}

static unsigned long long inodeOf(int fd) {
  struct stat64 st;
  return fstat64(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static unsigned long long inodeAt(const char* path) {
  struct stat64 st;
  return lstat64(path, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

typedef int (*OpenFunction)(const char*, int, ...);

static int openWith(const char* symbol, const char* path, int flags, va_list ap) {
  int tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = (flags & O_CREAT) || tmpfile ? (mode_t)va_arg(ap, int) : 0;
  size_t len = strlen(path);
  int lockFile = len >= 5 && strcmp(path + len - 5, ".lock") == 0;
  if ((flags & O_CREAT) || tmpfile) {
    int selected = 0;
    int e = faultOn("create", path, &selected);
    if (e != 0 && (selected || !lockFile)) return failOn("create", path, e);
    static int stopped = 0;
    int turn = len >= 7 && strcmp(path + len - 7, ".commit") == 0;
    if (!lockFile && !turn && !stopped && faultFor("createstop")) {
      stopped = 1;
      report("createstop", 0, path);
      raise(SIGSTOP);
    }
  }
  static int openStopped = 0, secondStopped = 0;
  if (!(flags & O_CREAT) && !tmpfile && !openStopped && faultOn("openstop", path, NULL)) {
    openStopped = 1;
    report("openstop", 0, path);
    raise(SIGSTOP);
  }
  if (!(flags & O_CREAT) && !tmpfile && !secondStopped && faultOn("openstop2", path, NULL)) {
    secondStopped = 1;
    report("openstop2", 0, path);
    raise(SIGSTOP);
  }
  if (tmpfile && faultFor("tmpfile")) return fail("tmpfile");
  OpenFunction real;
  void* sym = dlsym(RTLD_NEXT, symbol);
  memcpy(&real, &sym, sizeof real);
  int existed = inodeAt(path) != 0;
  int fd = real(path, flags, mode);
  if (fd >= 0 && tmpfile)
    trace(NULL, 0, "tmpfile %llu", inodeOf(fd));
  else if (fd >= 0 && (flags & O_CREAT) && !existed)
    trace(NULL, 0, "create %llu %s", inodeOf(fd), path);
  return fd;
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

/* The real write, recorded in the trace. */
static ssize_t tracedWrite(ssize_t (*real)(int, const void*, size_t), int fd, const void* buf,
                           size_t n) {
  off_t at = isKind(fd, S_IFREG) && traceFd() >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  ssize_t done = real(fd, buf, n);
  if (done > 0 && at >= 0)
    trace(buf, (size_t)done, "write %llu %lld %zd", inodeOf(fd), (long long)at, done);
  return done;
}

ssize_t read(int fd, void* buf, size_t n) {
  char path[4096];
  if (isKind(fd, S_IFREG)) {
    int e = faultOnFd("read", fd, path, sizeof path);
    if (e != 0) return failOn("read", path, e);
  }
  REAL(read);
  return real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static int partialDone = 0;
  char path[4096];
  if (isKind(fd, S_IFREG)) {
    int e = faultOnFd("write", fd, path, sizeof path);
    if (e != 0) return failOn("write", path, e);
    killPoint(path);
    int partial = faultOn("partial", path, NULL);
    if (partial != 0) {
      if (partialDone) return failOn("partial", path, partial);
      partialDone = 1;
      if (n > 100) {
        report("partial", 0, path);
        n = 100;
      }
    }
  }
  REAL(write);
  static int writeStopped = 0;
  int stopAt = isKind(fd, S_IFREG) && !writeStopped ? faultOn("writestop", path, NULL) : 0;
  if (stopAt > 0 && n > (size_t)stopAt) {
    writeStopped = 1;
    ssize_t first = tracedWrite(real, fd, buf, (size_t)stopAt);
    if (first != stopAt) return first;
    report("writestop", 0, path);
    raise(SIGSTOP);
    size_t done = (size_t)first;
    while (done < n) {
      ssize_t more = tracedWrite(real, fd, (const char*)buf + done, n - done);
      if (more <= 0) return (ssize_t)done;
      done += (size_t)more;
    }
    return (ssize_t)done;
  }
  ssize_t done = tracedWrite(real, fd, buf, n);
  if (done >= 0 && isKind(fd, S_IFREG)) {
    int lost = faultOnFd("writelost", fd, path, sizeof path);
    if (lost != 0) return failOn("writelost", path, lost);
  }
  return done;
}

int fsync(int fd) {
  char path[4096];
  int slow = faultFor("slowfsync");
  if (slow > 0) {
    report("slowfsync", 0, pathOf(fd, path, sizeof path));
    usleep((useconds_t)slow * 1000);
  }
  if (isKind(fd, S_IFREG)) {
    int e = faultOnFd("fsync", fd, path, sizeof path);
    if (e != 0) return failOn("fsync", path, e);
    killPoint(path);
  }
  if (isKind(fd, S_IFDIR)) {
    int e = faultOnFd("dirsync", fd, path, sizeof path);
    if (e != 0) return failOn("dirsync", path, e);
  }
  REAL(fsync);
  int rc = real(fd);
  if (rc == 0) trace(NULL, 0, "fsync %llu", inodeOf(fd));
  return rc;
}

static int truncated(int fd, long long len, int rc) {
  if (rc == 0) trace(NULL, 0, "truncate %llu %lld", inodeOf(fd), len);
  return rc;
}

int ftruncate(int fd, off_t len) {
  char path[4096];
  int e = faultOnFd("truncate", fd, path, sizeof path);
  if (e != 0) return failOn("truncate", path, e);
  killPoint(path);
  REAL(ftruncate);
  return truncated(fd, (long long)len, real(fd, len));
}

int ftruncate64(int fd, off64_t len) {
  char path[4096];
  int e = faultOnFd("truncate", fd, path, sizeof path);
  if (e != 0) return failOn("truncate", path, e);
  killPoint(path);
  REAL(ftruncate64);
  return truncated(fd, (long long)len, real(fd, len));
}

int fchown(int fd, uid_t uid, gid_t gid) {
  char path[4096];
  int e = faultOnFd("fchown", fd, path, sizeof path);
  if (e != 0) return failOn("fchown", path, e);
  REAL(fchown);
  return real(fd, uid, gid);
}

int fchmod(int fd, mode_t mode) {
  char path[4096];
  int e = faultOnFd("fchmod", fd, path, sizeof path);
  if (e != 0) return failOn("fchmod", path, e);
  REAL(fchmod);
  return real(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  char path[4096];
  int e = faultOnFd("fsetxattr", fd, path, sizeof path);
  if (e != 0) return failOn("fsetxattr", path, e);
  REAL(fsetxattr);
  return real(fd, name, value, size, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  int e = faultOn("link", to, NULL);
  if (e != 0) return failOn("link", to, e);
  REAL(linkat);
  int rc = real(fromDir, from, toDir, to, flags);
  if (rc == 0) trace(NULL, 0, "link %llu %s", inodeAt(to), to);
  return rc;
}

int unlink(const char* path) {
  static int stopped = 0;
  if (!stopped && faultOn("unlinkstop", path, NULL)) {
    stopped = 1;
    report("unlinkstop", 0, path);
    raise(SIGSTOP);
  }
  REAL(unlink);
  int rc = real(path);
  if (rc == 0) trace(NULL, 0, "unlink %s", path);
  return rc;
}

int unlinkat(int dir, const char* name, int flags) {
  char dirPath[4096];
  pathOf(dir, dirPath, sizeof dirPath);
  REAL(unlinkat);
  int rc = real(dir, name, flags);
  if (rc == 0) trace(NULL, 0, "unlink %s/%s", dirPath, name);
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  int rc = real(path, mode);
  if (rc == 0) trace(NULL, 0, "mkdir %llu %s", inodeAt(path), path);
  return rc;
}

int close(int fd) {
  char path[4096];
  int writable = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
  int e = writable && isKind(fd, S_IFREG) ? faultOnFd("close", fd, path, sizeof path) : 0;
  REAL(close);
  int rc = real(fd);
  return e != 0 ? failOn("close", path, e) : rc;
}

/* renamestop: the first rename or swap of names stops the process, after
   the check that comes before a commit. */
static void commitStop(void) {
  static int stopped = 0;
  if (stopped || !faultFor("renamestop")) return;
  stopped = 1;
  report("renamestop", 0, "");
  raise(SIGSTOP);
}

int rename(const char* from, const char* to) {
  commitStop();
  int e = faultOn("rename", to, NULL);
  if (e != 0) return failOn("rename", to, e);
  static int stopped = 0;
  if (!stopped && faultOn("renamestop", to, NULL)) {
    stopped = 1;
    report("renamestop", 0, to);
    raise(SIGSTOP);
  }
  REAL(rename);
  int rc = real(from, to);
  if (rc == 0) trace(NULL, 0, "rename %s %s", from, to);
  int lost = faultOn("renamelost", to, NULL);
  return rc == 0 && lost != 0 ? failOn("renamelost", to, lost) : rc;
}

/* The commit of a replacing save where names can be swapped: failed as a
   rename is. */
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  commitStop();
  int e = faultOn("rename", to, NULL);
  if (e != 0) return failOn("rename", to, e);
  REAL(renameat2);
  int rc = real(fromDir, from, toDir, to, flags);
  if (rc == 0)
    trace(NULL, 0, "%s %s %s", (flags & RENAME_EXCHANGE) ? "exchange" : "rename", from, to);
  int lost = faultOn("renamelost", to, NULL);
  return rc == 0 && lost != 0 ? failOn("renamelost", to, lost) : rc;
}

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
  int e = faultFor("userlookup");
  if (e != 0) {
    report("userlookup", e, "");
    *result = NULL;
    return e;
  }
  REAL(getpwuid_r);
  return real(uid, entry, buffer, size, result);
}

int flock(int fd, int op) {
  char path[4096];
  int e = faultOnFd("flock", fd, path, sizeof path);
  if (e != 0) return failOn("flock", path, e);
  REAL(flock);
  int rc = real(fd, op);
  static int stopped = 0;
  if (rc == 0 && (op & LOCK_EX) && !stopped && faultFor("flockstop")) {
    stopped = 1;
    report("flockstop", 0, path);
    raise(SIGSTOP);
  }
  return rc;
}

static int allocateFault(int fd) {
  char path[4096];
  int e = faultOnFd("fallocate", fd, path, sizeof path);
  return e != 0 ? failOn("fallocate", path, e) : 0;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  if (allocateFault(fd) != 0) return -1;
  REAL(fallocate);
  return real(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  if (allocateFault(fd) != 0) return -1;
  REAL(fallocate64);
  return real(fd, mode, offset, len);
}
