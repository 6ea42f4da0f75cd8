/* The drawing loop, in the least code: read the clock, format the frame,
   one write, sleep. SIGINT and SIGTERM end it with status 0. */
#ifndef BASE_DRAW_H
#define BASE_DRAW_H

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void baseEnd(int sig) {
  (void)sig;
  _exit(0);
}

static void baseWatchSignals(void) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = baseEnd;
  sigaction(SIGINT, &a, NULL);
  sigaction(SIGTERM, &a, NULL);
}

/* The clock the displays read: it counts suspended time. */
static int64_t baseMonotonic(void) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static char* basePut(char* p, int64_t v, int width, const char* suffix) {
  uint64_t m = v < 0 ? (uint64_t)-v : (uint64_t)v;
  char d[20];
  int n = 0;
  if (v < 0) *p++ = '-', --width;
  do d[n++] = (char)('0' + m % 10), m /= 10;
  while (m);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n) *p++ = d[--n];
  while (*suffix) *p++ = *suffix++;
  return p;
}

static void baseDraw(int64_t d) {
  char buf[64], *p = buf;
  *p++ = '\r';
  p = basePut(p, d / 86400000000000LL, 2, "d ");
  p = basePut(p, d % 86400000000000LL / 3600000000000LL, 2, "h ");
  p = basePut(p, d % 3600000000000LL / 60000000000LL, 2, "m ");
  p = basePut(p, d % 60000000000LL / 1000000000LL, 2, "s ");
  p = basePut(p, d % 1000000000LL / 1000000LL, 3, "ms");
  ssize_t n = write(1, buf, (size_t)(p - buf));
  (void)n;
}

static void baseSleep(long nanos) {
  struct timespec ts = {0, nanos};
  nanosleep(&ts, NULL);
}

static void baseCountUp(int64_t start) {
  baseWatchSignals();
  for (;;) {
    baseDraw(baseMonotonic() - start);
    baseSleep(10000000);
  }
}

#endif
