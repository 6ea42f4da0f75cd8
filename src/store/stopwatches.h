// The named stopwatches: name to start instant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "instant.h"

namespace store {

struct Stopwatch {
  std::string name;
  Instant start;
};

// Sorted by the names' bytes, each name once: the order the data file is
// written in. A sorted vector keeps load and save linear and compact; a
// command changes at most one entry.
using Stopwatches = std::vector<Stopwatch>;

// The entry of that name, or null.
const Stopwatch* findStopwatch(const Stopwatches& stopwatches, std::string_view name);

// Adds the entry, or replaces the start of the one with that name.
void setStopwatch(Stopwatches& stopwatches, std::string name, const Instant& start);

// Removes the entry of that name; false when there is none.
bool removeStopwatch(Stopwatches& stopwatches, std::string_view name);

// Puts entries read in any order into name order; of entries with the same
// name, the one that came last stays.
void sortStopwatches(Stopwatches& stopwatches);

}  // namespace store
