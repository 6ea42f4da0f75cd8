#include "store/stopwatches.h"

#include <algorithm>

namespace {

// std::string_view compares bytes as unsigned values.
bool nameBefore(const Stopwatch& a, std::string_view name) { return a.name < name; }

Stopwatches::iterator lowerBound(Stopwatches& s, std::string_view name) {
  return std::lower_bound(s.begin(), s.end(), name, nameBefore);
}

}  // namespace

const Stopwatch* findStopwatch(const Stopwatches& stopwatches, std::string_view name) {
  auto it = std::lower_bound(stopwatches.begin(), stopwatches.end(), name, nameBefore);
  return it != stopwatches.end() && it->name == name ? &*it : nullptr;
}

void setStopwatch(Stopwatches& stopwatches, std::string name, const Instant& start) {
  auto it = lowerBound(stopwatches, name);
  if (it != stopwatches.end() && it->name == name)
    it->start = start;
  else
    stopwatches.insert(it, Stopwatch{std::move(name), start});
}

bool removeStopwatch(Stopwatches& stopwatches, std::string_view name) {
  auto it = lowerBound(stopwatches, name);
  if (it == stopwatches.end() || it->name != name) return false;
  stopwatches.erase(it);
  return true;
}

void sortStopwatches(Stopwatches& stopwatches) {
  auto byName = [](const Stopwatch& a, const Stopwatch& b) { return a.name < b.name; };
  std::stable_sort(stopwatches.begin(), stopwatches.end(), byName);
  // Keep the last of each run of equal names.
  auto out = stopwatches.begin();
  for (auto it = stopwatches.begin(); it != stopwatches.end(); ++it) {
    auto next = std::next(it);
    if (next != stopwatches.end() && next->name == it->name) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  stopwatches.erase(out, stopwatches.end());
}
