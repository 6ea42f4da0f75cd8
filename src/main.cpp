// ticktrack: a stopwatch and countdown timer for the terminal.
//
// The entry point: start-up, then one command chosen by the number of
// arguments and the first of them, matched byte for byte.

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
  if (n == 0) {
    stopwatchUI(wallAndMonotonicNow());  // ends the process itself
    return 0;
  }
  std::string_view first = argv[1];
  if (n == 1) {
    if (isOneOf(first, "help", "-h", "--help"))
      printHelp();
    else
      namedStopwatch(first);
  } else if (n == 2) {
    if (isOneOf(first, "clear", "-c", "--clear"))
      clearStopwatch(argv[2]);
    else if (isOneOf(first, "timer", "-t", "--timer"))
      runTimer(argv[2]);
  }
  return 0;
}
