/*
 * Turns the argument list into an Outcome: the number of arguments selects the shape, then the
 * first one is compared with the command words. command makes that choice and sends its messages
 * through say. dispatch then checks the sink, so a lost message turns status 0 into 1, while Show
 * and CountDown pass through for the caller to run.
 */
#include "cli/dispatch.h"

#include "cli/named.h"
#include "duration.h"

namespace cli {

namespace {

void printHelp(Sink& out) {
  say(out,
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

// The countdown by durationText from now, or its parse error.
Outcome countdown(Sink& out, std::string_view durationText) {
  Result<Duration> parsed = parseDuration(durationText);
  if (!parsed.ok()) {
    say(out, "Error parsing duration: " + parsed.error + "\n");
    return Exit{1};
  }
  // The end is fixed once, here, so time spent drawing later does not lengthen the countdown; a
  // negative duration gives an end already past.
  return CountDown{addDuration(wallAndMonotonicNow(), parsed.value)};
}

Outcome command(std::span<const std::string_view> args, const store::Store& store, Sink& out) {
  if (args.empty()) return Show{wallAndMonotonicNow()};
  std::string_view first = args[0];
  if (args.size() == 1) {
    // A lone word that is not a help word is a name, so "clear" or "-t" without a second argument
    // means a stopwatch called that.
    if (!isOneOf(first, "help", "-h", "--help")) return namedStopwatch(store, out, first);
    printHelp(out);
    return Exit{0};
  }
  if (args.size() == 2 && isOneOf(first, "clear", "-c", "--clear"))
    return clearStopwatch(store, out, args[1]);
  if (args.size() == 2 && isOneOf(first, "timer", "-t", "--timer")) return countdown(out, args[1]);
  // None of the five shapes: a usage error.
  printHelp(out);
  return Exit{2};
}

}  // namespace

Outcome dispatch(std::span<const std::string_view> args, const store::Store& store, Sink& out) {
  Outcome outcome = command(args, store, out);
  // A message that could not be written fails a command that went as asked.
  if (Exit* ended = std::get_if<Exit>(&outcome))
    ended->status = statusAfterWriting(out, ended->status);
  return outcome;
}

std::vector<std::string_view> commandArguments(int argc, char** argv) {
  std::vector<std::string_view> args;
  // The views point into argv, which must outlive them.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int startUpFailed(Sink& out, const std::string& error) {
  say(out, "Error getting user home directory: " + error + "\n");
  return 1;
}

}  // namespace cli
