// Where the named stopwatches live, fixed once at start-up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "result.h"

// The data file: the home directory's .config/.stopwatches. Set by init,
// only read afterwards.
extern std::string configPath;

// Joins the non-empty-led elements with "/" and cleans the result lexically
// (repeated slashes, "." and ".." elements, a trailing slash).
std::string joinPath(std::initializer_list<std::string_view> elements);

// The lexical clean of a path; an empty result becomes ".".
std::string cleanPath(std::string_view path);

// The home directory of the real user ID's entry in the user database.
Result<std::string> lookupHome();

// Sets configPath from the user database and creates the configuration
// directory when it does not exist, syncing each directory it makes and the
// one it was made in; ends the process with status 1 when the home
// directory cannot be found.
void init();
