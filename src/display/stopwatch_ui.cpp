#include "display/stopwatch_ui.h"

#include "display/frame.h"
#include "display/interrupt.h"

void stopwatchUI(const Instant& startTime) {
  startInterruptWatcher();
  for (;;) {
    drawFrame(difference(nowLike(startTime), startTime));
    sleepFor(10 * nanosPerMilli);
  }
}
