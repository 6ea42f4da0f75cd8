/* Preloaded by the clock tests: makes the clocks jump partway through a run
   the way the kernel's do, without touching the machine's clocks.
   TICKTRACK_CLOCK_JUMP names the jump:
     suspend   the machine sleeps: the wall clock and CLOCK_BOOTTIME move
               on, CLOCK_MONOTONIC does not
     set       the wall clock is set: it alone moves
   TICKTRACK_CLOCK_JUMP_AFTER_MS is when, in real time from the start of the
   process (default 300); TICKTRACK_CLOCK_JUMP_SECONDS is by how much
   (default 3600). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*ClockGettime)(clockid_t, struct timespec*);

/* Built with 64-bit times, as the program is: on a 32-bit target the
   definition below is then the C library's __clock_gettime64, the call the
   program makes, and the next one is found under that name. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define CLOCK_GETTIME_NAME "clock_gettime"
#endif

static ClockGettime realClockGettime;
static struct timespec started;
static long long afterNanos = 300LL * 1000000;
static long long jumpSeconds = 3600;
static int movesBoottime;
static int jumps;

static long long nanosOf(const struct timespec* ts) {
  return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

__attribute__((constructor)) static void setUp(void) {
  void* sym = dlsym(RTLD_NEXT, CLOCK_GETTIME_NAME);
  memcpy(&realClockGettime, &sym, sizeof realClockGettime);
  const char* kind = getenv("TICKTRACK_CLOCK_JUMP");
  jumps = kind != NULL && (strcmp(kind, "suspend") == 0 || strcmp(kind, "set") == 0);
  movesBoottime = jumps && strcmp(kind, "suspend") == 0;
  const char* after = getenv("TICKTRACK_CLOCK_JUMP_AFTER_MS");
  if (after != NULL) afterNanos = atoll(after) * 1000000;
  const char* by = getenv("TICKTRACK_CLOCK_JUMP_SECONDS");
  if (by != NULL) jumpSeconds = atoll(by);
  realClockGettime(CLOCK_MONOTONIC, &started);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  int rc = realClockGettime(clock, ts);
  if (rc != 0 || !jumps) return rc;
  struct timespec now;
  realClockGettime(CLOCK_MONOTONIC, &now);
  if (nanosOf(&now) - nanosOf(&started) < afterNanos) return rc;
  int moves = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
              (movesBoottime && clock == CLOCK_BOOTTIME);
  if (moves) ts->tv_sec += jumpSeconds;
  return rc;
}
