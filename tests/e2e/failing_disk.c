/* A disk with a bad patch, for the end-to-end tests: a FUSE file system
   that serves one file, "disk", backed by a regular file, and a control
   file, "control". Writes to "disk" that touch the armed byte range fail
   with EIO, as writes to a bad sector do; reads always work.
     failing_disk BACKING MOUNTPOINT
   runs in the foreground until it is sent SIGTERM or the mount goes.
   Writing "FROM TO" (decimal byte offsets, TO excluded) to "control" arms
   the range; "off" disarms it. Reading "control" gives the number of
   writes failed so far, so that a test can tell that its fault fired.
   "disk" is served with direct I/O: no page cache of FUSE's own stands
   between the loop device above and the backing file. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int backing = -1;
static off_t diskSize = 0;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long long failFrom = -1, failTo = -1; /* armed when failFrom >= 0 */
static long long failedWrites = 0;

static int isDisk(const char* path) { return strcmp(path, "/disk") == 0; }
static int isControl(const char* path) { return strcmp(path, "/control") == 0; }

static int getAttributes(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (isDisk(path)) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = diskSize;
  } else if (isControl(path)) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = 0;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int readDirectory(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                         struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "disk", NULL, 0, 0);
  fill(buf, "control", NULL, 0, 0);
  return 0;
}

static int openFile(const char* path, struct fuse_file_info* fi) {
  if (!isDisk(path) && !isControl(path)) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

static int readFile(const char* path, char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)fi;
  if (isControl(path)) {
    char text[32];
    pthread_mutex_lock(&lock);
    int len = snprintf(text, sizeof text, "%lld\n", failedWrites);
    pthread_mutex_unlock(&lock);
    if (offset >= len) return 0;
    size_t n = (size_t)(len - offset) < size ? (size_t)(len - offset) : size;
    memcpy(buf, text + offset, n);
    return (int)n;
  }
  ssize_t n = pread(backing, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int writeFile(const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)fi;
  if (isControl(path)) {
    char text[64];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, buf, n);
    text[n] = '\0';
    long long from = -1, to = -1;
    if (strncmp(text, "off", 3) != 0 && (sscanf(text, "%lld %lld", &from, &to) != 2 || from < 0))
      return -EINVAL;
    pthread_mutex_lock(&lock);
    failFrom = from;
    failTo = to;
    pthread_mutex_unlock(&lock);
    return (int)size;
  }
  pthread_mutex_lock(&lock);
  int bad = failFrom >= 0 && offset < failTo && offset + (off_t)size > failFrom;
  if (bad) ++failedWrites;
  pthread_mutex_unlock(&lock);
  if (bad) return -EIO;
  ssize_t n = pwrite(backing, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int truncateFile(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  if (isControl(path)) return 0;
  return size == diskSize ? 0 : -EPERM; /* a disk keeps its size */
}

static int syncFile(const char* path, int dataOnly, struct fuse_file_info* fi) {
  (void)fi;
  if (!isDisk(path)) return 0;
  return (dataOnly ? fdatasync(backing) : fsync(backing)) == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .getattr = getAttributes,
    .truncate = truncateFile,
    .open = openFile,
    .read = readFile,
    .write = writeFile,
    .fsync = syncFile,
    .readdir = readDirectory,
};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: failing_disk BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (backing < 0 || fstat(backing, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  diskSize = st.st_size;
  char* fuseArgs[] = {argv[0], "-f", argv[2], NULL};
  return fuse_main(3, fuseArgs, &operations, NULL);
}
