// The interrupt watcher: ends the process on the first SIGINT or SIGTERM.
#pragma once

// From this call on, SIGINT and SIGTERM end the process at once with status
// 0, writing nothing more and running no clean-up. Other signals keep their
// default handling.
void startInterruptWatcher();

// Ends a display as an interrupt does: status 0, nothing more written.
[[noreturn]] void endDisplay();
