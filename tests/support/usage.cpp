/*
 * Holds the help output as one string; adjacent literals join without separators, so each ends in
 * a newline.
 */
#include "support/usage.h"

const char usageText[] =
    "Usage:\n"
    "  ticktrack             - Start a quick stopwatch\n"
    "  ticktrack [name]      - Start or view a named stopwatch\n"
    "  ticktrack -t [time]   - Start a quick timer\n"
    "  ticktrack -c [name]   - Remove a named stopwatch\n"
    "  ticktrack -h          - View help menu\n";
