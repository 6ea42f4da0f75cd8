// The interrupt watcher: ends the process on the first SIGINT or SIGTERM.
#pragma once

// What the end of a display by a signal (or by its reader going) says.
enum class DisplayEnd {
  done,      // status 0: a stopwatch ends this way only
  cutShort,  // a countdown before it ran out: 128 plus the signal, or 1
};

// From this call on, SIGINT and SIGTERM end the process at once, with
// status 0 or, for a display cut short, 128 plus the signal's number (as a
// shell reports a process a signal ended), writing nothing more and
// running no clean-up. One of them ignored at the start stays ignored.
// Other signals keep their handling.
void startInterruptWatcher(DisplayEnd end);

// Ends a display whose reader has gone, writing nothing more: status 0, or
// 1 for a display cut short.
[[noreturn]] void endDisplay(DisplayEnd end);
