#include "store/stopwatches.h"

#include <algorithm>
#include <numeric>

namespace store {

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
  // Sorted by name and then by place in the file, so that the last of each
  // run of equal names is the one read last. (std::stable_sort would do,
  // but Debian 12's library makes a deprecated call in it, which clang 19
  // warns about.)
  std::vector<std::size_t> order(stopwatches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = stopwatches[a].name.compare(stopwatches[b].name);
    return c < 0 || (c == 0 && a < b);
  });
  Stopwatches sorted;
  sorted.reserve(stopwatches.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    bool laterTwin =
        i + 1 < order.size() && stopwatches[order[i + 1]].name == stopwatches[order[i]].name;
    if (!laterTwin) sorted.push_back(std::move(stopwatches[order[i]]));
  }
  stopwatches = std::move(sorted);
}

}  // namespace store
