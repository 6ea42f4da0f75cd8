// ticktrack: a stopwatch and countdown timer for the terminal.
//
// The entry point: start-up, then one command chosen by the number of
// arguments and the first of them, matched byte for byte. The exit status:
// 0 for what went as asked, 1 after an error line, 2 for a command line of
// none of the shapes, and 128 plus the signal for a countdown a signal cut
// short.

#include <string_view>

#include "display/stopwatch_ui.h"
#include "display/timer_ui.h"
#include "instant.h"
#include "output.h"
#include "store/commands.h"
#include "store/location.h"

namespace {

void printHelp() {
  printText(
      "Usage:\n"
      "  ticktrack             - Start a quick stopwatch\n"
      "  ticktrack [name]      - Start or view a named stopwatch\n"
      "  ticktrack -t [time]   - Start a quick timer\n"
      "  ticktrack -c [name]   - Remove a named stopwatch\n"
      "  ticktrack -h          - View help menu\n");
}

bool isOneOf(std::string_view arg, std::string_view a, std::string_view b, std::string_view c) {
  return arg == a || arg == b || arg == c;
}

}  // namespace

int main(int argc, char** argv) {
  init();
  // An argument vector without even the program name counts as empty.
  int n = argc > 0 ? argc - 1 : 0;
  if (n == 0) stopwatchUI(wallAndMonotonicNow());  // ends the process itself
  std::string_view first = argv[1];
  if (n == 1) {
    if (!isOneOf(first, "help", "-h", "--help")) return namedStopwatch(first);
    printHelp();
    return 0;
  }
  if (n == 2 && isOneOf(first, "clear", "-c", "--clear")) return clearStopwatch(argv[2]);
  if (n == 2 && isOneOf(first, "timer", "-t", "--timer")) return runTimer(argv[2]);
  // None of the five shapes: a usage error.
  printHelp();
  return 2;
}
