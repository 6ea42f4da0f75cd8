#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace {

// _exit is async-signal-safe and skips atexit handlers and stdio flushing,
// so a frame being written is simply cut short.
void endDone(int) { _exit(0); }
void endCutShort(int sig) { _exit(128 + sig); }

}  // namespace

void endDisplay(DisplayEnd end) { _exit(end == DisplayEnd::done ? 0 : 1); }

void startInterruptWatcher(DisplayEnd end) {
  struct sigaction action{};
  action.sa_handler = end == DisplayEnd::done ? endDone : endCutShort;
  // While the handler runs, the other signal waits: a second one changes
  // nothing.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
