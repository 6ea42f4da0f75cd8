/* Baseline drawing loops: "up" counts up every 10 ms; "down SECONDS" counts
   down every 1 ms. */
#include "base_draw.h"

#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "down") == 0) {
    int64_t end = baseMonotonic() + atoll(argv[2]) * 1000000000LL;
    baseWatchSignals();
    for (;;) {
      int64_t left = end - baseMonotonic();
      if (left < 1000000) return 0;
      baseDraw(left);
      baseSleep(1000000);
    }
  }
  baseCountUp(baseMonotonic());
}
