/* Baseline for "ticktrack -h": start-up, then the usage text. With --hold
   it then waits for a signal, so its memory can be read while it lives. */
#include "base_common.h"

static const char usage[] =
    "Usage:\n"
    "  ticktrack             - Start a quick stopwatch\n"
    "  ticktrack [name]      - Start or view a named stopwatch\n"
    "  ticktrack -t [time]   - Start a quick timer\n"
    "  ticktrack -c [name]   - Remove a named stopwatch\n"
    "  ticktrack -h          - View help menu\n";

int main(int argc, char** argv) {
  baseInit();
  ssize_t n = write(1, usage, sizeof usage - 1);
  (void)n;
  if (argc > 1 && strcmp(argv[1], "--hold") == 0) pause();
  return 0;
}
