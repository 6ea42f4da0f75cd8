// Where the named stopwatches live, fixed once at start-up.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace store {

// Where start-up found the named stopwatches to live.
struct Location {
  std::string dataFile;  // the home directory's .config/.stopwatches
  // Why the configuration directory, missing, could not be made: the step
  // and its error ("mkdir /.config: permission denied"). A command that
  // saves reports it, the cause, when its save fails; the commands that
  // never touch the file go on.
  std::optional<std::string> directoryError;
};

// Joins the non-empty-led elements with "/" and cleans the result lexically
// (repeated slashes, "." and ".." elements, a trailing slash).
std::string joinPath(std::initializer_list<std::string_view> elements);

// The lexical clean of a path; an empty result becomes ".".
std::string cleanPath(std::string_view path);

// The home directory of the real user ID's entry in the user database.
// An empty or relative home field is a failed lookup: the data file would
// otherwise be found relative to whatever directory a command runs in.
Result<std::string> lookupHome();

// The home field home of uid's entry, or why it cannot be the home
// directory.
Result<std::string> checkHome(uid_t uid, std::string_view home);

// Creates the directory path and its missing parents with mode 0755
// (before the umask), syncing each directory made and the one it was made
// in. A failure names the step and the directory that failed; a parent
// already there is no failure.
Result<> makeDirectories(const std::string& path);

// The location from the user database, creating the configuration
// directory when it does not exist. Fails only when the home directory
// cannot be found: the caller reports that and ends with status 1.
Result<Location> init();

}  // namespace store
