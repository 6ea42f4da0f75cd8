// ticktrack: a stopwatch and countdown timer for the terminal.
//
// The entry point: start-up, the command the arguments name (cli/), and
// then the display it asked for. The exit status: 0 for what went as
// asked, 1 after an error line or a message that could not be written, 2
// for a command line of none of the shapes, and 128 plus the signal for a
// countdown a signal cut short.

#include "cli/dispatch.h"
#include "display/stopwatch_ui.h"
#include "display/timer_ui.h"
#include "store/change.h"
#include "store/location.h"

int main(int argc, char** argv) {
  cli::Sink out = cli::standardOutput();
  Result<store::Location> location = store::init();
  if (!location.ok()) return cli::startUpFailed(out, location.error);
  cli::Outcome outcome =
      cli::dispatch(cli::commandArguments(argc, argv), store::realStore(location.value), out);
  if (const cli::Show* show = std::get_if<cli::Show>(&outcome))
    stopwatchUI(show->start);  // never returns
  if (const cli::CountDown* countDown = std::get_if<cli::CountDown>(&outcome)) {
    timerUI(countDown->end);
    return 0;
  }
  const cli::Exit* ended = std::get_if<cli::Exit>(&outcome);
  return ended != nullptr ? ended->status : 1;
}
