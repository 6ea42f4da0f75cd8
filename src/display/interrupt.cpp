#include "interrupt.h"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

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
  // A signal ignored at the start stays ignored, as in other programs: a
  // shell ignores SIGINT in the background jobs of a script, so that the
  // user's Ctrl-C ends the script and not what it left running.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction before{};
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}
