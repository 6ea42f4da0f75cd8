// The timestamp reader on any bytes: whatever it accepts can be written,
// and reads back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/timestamp.h"

using namespace store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Instant> parsed = parseTimestamp(text);
  if (!parsed.error.empty()) return 0;
  std::string written;
  if (!appendTimestamp(written, parsed.value).ok()) std::abort();
  Result<Instant> back = parseTimestamp(written);
  if (!back.error.empty()) std::abort();
  const Instant& a = parsed.value;
  const Instant& b = back.value;
  if (a.wallSeconds != b.wallSeconds || a.wallNanos != b.wallNanos ||
      a.offsetSeconds != b.offsetSeconds)
    std::abort();
  return 0;
}
