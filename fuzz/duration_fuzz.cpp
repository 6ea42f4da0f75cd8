// The duration parser on any bytes: a value or one of its error texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "display/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedDuration parsed = parseDuration(text);
  if (!parsed.error.empty()) {
    if (parsed.error.rfind("time: ", 0) != 0) std::abort();
    if (parsed.value != 0) std::abort();
    // The quoted text never holds a raw control or non-ASCII byte.
    for (unsigned char c : parsed.error)
      if (c < 0x20 || c >= 0x80) std::abort();
    return 0;
  }
  // A sign flips the value, except that -2^63 has no positive twin.
  if (!text.empty() && text[0] == '-' && text.size() > 1 && text[1] != '-' && text[1] != '+') {
    ParsedDuration positive = parseDuration(text.substr(1));
    if (positive.error.empty() && positive.value != -parsed.value) std::abort();
  }
  return 0;
}
