// The named stopwatches: name to start instant.
#pragma once

#include <map>
#include <string>

#include "instant.h"

// Ordered by the names' bytes (std::string compares as unsigned bytes),
// which is the order the data file is written in.
using Stopwatches = std::map<std::string, Instant>;
