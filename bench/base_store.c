/* Baseline for the named commands: exactly the system calls they need.
   "start NAME": start-up, read the data file, write a new one with NAME
   added, sync it, rename it into place, sync the directory.
   "view": start-up, read the data file, then the count-up loop. */
#include <fcntl.h>

#include "base_common.h"
#include "base_draw.h"

static char* readAll(const char* path, size_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) {
    *size = 0;
    return calloc(1, 1);
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) _exit(2);
  char* text = malloc((size_t)st.st_size + 1);
  size_t used = 0;
  ssize_t n;
  while ((n = read(fd, text + used, (size_t)st.st_size - used)) > 0) used += (size_t)n;
  close(fd);
  *size = used;
  return text;
}

int main(int argc, char** argv) {
  baseInit();
  char path[4200], tmp[4300];
  snprintf(path, sizeof path, "%s/.stopwatches", configDir);
  size_t size;
  char* text = readAll(path, &size);
  if (argc >= 2 && strcmp(argv[1], "view") == 0) baseCountUp(baseMonotonic());
  if (argc < 3) return 2;

  /* The old text without its closing brace, then the new member. */
  while (size > 0 && text[size - 1] != '}') --size;
  if (size > 0) --size;
  snprintf(tmp, sizeof tmp, "%s.new", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  /* Now in the local zone, as a start records it. */
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  char member[512];
  int m =
      snprintf(member, sizeof member, ",\n  \"%s\": \"%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ\"\n}",
               argv[2], local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
               local.tm_min, local.tm_sec, ts.tv_nsec);
  if (write(fd, text, size) != (ssize_t)size || write(fd, member, (size_t)m) != m) return 4;
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp, path) != 0) return 5;
  int dir = open(configDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(dir);
  close(dir);
  free(text);
  return 0;
}
