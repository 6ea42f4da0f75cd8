/* A directory served again through FUSE, for the end-to-end tests: every
   call is passed to the backing directory, and each file's inode number is
   its backing inode's plus an offset given for this mount, as a FUSE file
   system that numbers inodes per mount gives (sshfs, and any without
   use_ino): mounted again with another offset, every file has a new
   number. With offset 0 two mounts of one directory show its real numbers,
   and flock, which the kernel keeps to each mount's own inodes, orders the
   commands of one mount only: two machines.
     passthrough_fs BACKING MOUNTPOINT OFFSET
   runs in the foreground until it is sent SIGTERM or the mount goes.
   Nothing is cached: what one mount changes, the other sees at once. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int backing = -1; /* the backing directory */
static unsigned long long offset = 0;

/* The path relative to the backing directory: "/a/b" gives "a/b", "/"
   gives ".". */
static const char* at(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int rc) { return rc < 0 ? -errno : rc; }

static void* start(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->hard_remove = 1;
  return NULL;
}

static void renumber(struct stat* st) { st->st_ino += offset; }

static int getAttributes(const char* path, struct stat* st, struct fuse_file_info* fi) {
  int rc =
      fi != NULL ? fstat((int)fi->fh, st) : fstatat(backing, at(path), st, AT_SYMLINK_NOFOLLOW);
  if (rc == 0) renumber(st);
  return result(rc);
}

static int readLink(const char* path, char* buffer, size_t size) {
  ssize_t n = readlinkat(backing, at(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static int makeDirectory(const char* path, mode_t mode) {
  return result(mkdirat(backing, at(path), mode));
}

static int removeFile(const char* path) { return result(unlinkat(backing, at(path), 0)); }

static int removeDirectory(const char* path) {
  return result(unlinkat(backing, at(path), AT_REMOVEDIR));
}

static int makeSymlink(const char* target, const char* path) {
  return result(symlinkat(target, backing, at(path)));
}

static int renameFile(const char* from, const char* to, unsigned int flags) {
  return result(renameat2(backing, at(from), backing, at(to), flags));
}

static int linkFile(const char* from, const char* to) {
  return result(linkat(backing, at(from), backing, at(to), 0));
}

static int changeMode(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return result(fi != NULL ? fchmod((int)fi->fh, mode) : fchmodat(backing, at(path), mode, 0));
}

static int changeOwner(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  return result(fi != NULL ? fchown((int)fi->fh, uid, gid)
                           : fchownat(backing, at(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int truncateFile(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return result(ftruncate((int)fi->fh, size));
  int fd = openat(backing, at(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = result(ftruncate(fd, size));
  close(fd);
  return rc;
}

static int setTimes(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  return result(fi != NULL ? futimens((int)fi->fh, times)
                           : utimensat(backing, at(path), times, AT_SYMLINK_NOFOLLOW));
}

static int openFile(const char* path, struct fuse_file_info* fi) {
  int fd = openat(backing, at(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int createFile(const char* path, mode_t mode, struct fuse_file_info* fi) {
  int fd = openat(backing, at(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int readFile(const char* path, char* buffer, size_t size, off_t from,
                    struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buffer, size, from);
  return n < 0 ? -errno : (int)n;
}

static int writeFile(const char* path, const char* buffer, size_t size, off_t to,
                     struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buffer, size, to);
  return n < 0 ? -errno : (int)n;
}

static int fileSystemStatus(const char* path, struct statvfs* st) {
  (void)path;
  return result(fstatvfs(backing, st));
}

static int releaseFile(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int syncFile(const char* path, int dataOnly, struct fuse_file_info* fi) {
  (void)path;
  return result(dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int allocate(const char* path, int mode, off_t from, off_t length,
                    struct fuse_file_info* fi) {
  (void)path;
  return result(fallocate((int)fi->fh, mode, from, length));
}

static int readDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t from,
                         struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)from;
  (void)fi;
  (void)flags;
  int fd = openat(backing, at(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    struct stat st = {0};
    st.st_ino = e->d_ino + offset;
    st.st_mode = (mode_t)(e->d_type << 12);
    if (fill(buffer, e->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = getAttributes,
    .readlink = readLink,
    .mkdir = makeDirectory,
    .unlink = removeFile,
    .rmdir = removeDirectory,
    .symlink = makeSymlink,
    .rename = renameFile,
    .link = linkFile,
    .chmod = changeMode,
    .chown = changeOwner,
    .truncate = truncateFile,
    .open = openFile,
    .read = readFile,
    .write = writeFile,
    .statfs = fileSystemStatus,
    .release = releaseFile,
    .fsync = syncFile,
    .readdir = readDirectory,
    .init = start,
    .create = createFile,
    .utimens = setTimes,
    .fallocate = allocate,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: passthrough_fs BACKING MOUNTPOINT OFFSET\n");
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  offset = strtoull(argv[3], NULL, 10);
  /* allow_other: the tests' commands may run as another uid; single
     threaded: the calls of a test come one at a time. */
  char* fuseArgs[] = {argv[0], "-f", "-s", "-o", "allow_other,default_permissions", argv[2], NULL};
  return fuse_main(6, fuseArgs, &operations, NULL);
}
