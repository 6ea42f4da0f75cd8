/*
 * Loops over reading the clock, drawing and sleeping; each frame is measured from startTime, so
 * uneven sleeps add no error.
 */
#include "display/stopwatch_ui.h"

#include "display/frame.h"
#include "display/interrupt.h"

void stopwatchUI(const Instant& startTime) {
  startInterruptWatcher(DisplayEnd::done);
  FrameLine line = openFrameLine();
  for (;;) {
    if (!drawFrame(difference(nowOnClockOf(startTime), startTime), line))
      endDisplay(DisplayEnd::done);
    sleepFor(10 * nanosPerMilli);
  }
}
