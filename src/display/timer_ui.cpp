#include "display/timer_ui.h"

#include "display/frame.h"
#include "display/interrupt.h"

void timerUI(const Instant& end) {
  startInterruptWatcher(DisplayEnd::cutShort);
  FrameLine line = openFrameLine();
  for (;;) {
    Duration remaining = difference(end, nowOnClockOf(end));
    // Ends with under a millisecond left, and also once the end has passed
    // by a millisecond or more (a negative duration, or a process suspended
    // past its end), which would otherwise draw negative frames forever.
    if (remaining < nanosPerMilli) return;
    if (!drawFrame(remaining, line)) endDisplay(DisplayEnd::cutShort);
    sleepFor(nanosPerMilli);
  }
}
