// The command line: one command chosen by the number of arguments and the
// first of them, matched byte for byte; the one place that knows the
// command words.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/outcome.h"
#include "cli/sink.h"
#include "store/change.h"

namespace cli {

// Runs the command that args (the arguments after the program name) name,
// on store, writing its messages to out. The exit status: 0 for what went
// as asked, 1 after an error line or a message that could not be written,
// 2 for a command line of none of the shapes (after the usage text).
Outcome dispatch(std::span<const std::string_view> args, const store::Store& store, Sink& out);

// The arguments after the program name; none where argv holds not even
// that.
std::vector<std::string_view> commandArguments(int argc, char** argv);

// Reports a start-up that could not find the home directory; the status, 1.
int startUpFailed(Sink& out, const std::string& error);

}  // namespace cli
