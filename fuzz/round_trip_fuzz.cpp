// Any mapping the reader accepts, written and read back, gives the same
// mapping, and writing it again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/json.h"

using namespace store;

namespace {

bool same(const Stopwatches& a, const Stopwatches& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Instant& x = a[i].start;
    const Instant& y = b[i].start;
    if (a[i].name != b[i].name || x.wallSeconds != y.wallSeconds || x.wallNanos != y.wallNanos ||
        x.offsetSeconds != y.offsetSeconds)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Stopwatches> first = decodeStopwatches(text);
  if (!first.error.empty()) return 0;
  Result<std::string> written = encodeStopwatches(first.value);
  if (!written.error.empty()) std::abort();
  Result<Stopwatches> back = decodeStopwatches(written.value);
  if (!back.error.empty() || !same(first.value, back.value)) std::abort();
  if (encodeStopwatches(back.value).value != written.value) std::abort();
  return 0;
}
