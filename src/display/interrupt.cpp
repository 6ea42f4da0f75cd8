#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace {

// _exit is async-signal-safe and skips atexit handlers and stdio flushing,
// so a frame being written is simply cut short.
void endProcess(int) { _exit(0); }

}  // namespace

void endDisplay() { _exit(0); }

void startInterruptWatcher() {
  struct sigaction action{};
  action.sa_handler = endProcess;
  // While the handler runs, the other signal waits: a second one changes
  // nothing.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
