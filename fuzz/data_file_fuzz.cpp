// The data file reader on any bytes: no crash, no hang, and an accepted
// mapping is in name order with each name once and valid UTF-8 names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/json.h"
#include "store/utf8.h"

using namespace store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Stopwatches> d = decodeStopwatches(text);
  bool syntaxOk = checkJsonSyntax(text).ok();
  if (d.error.empty()) {
    if (!syntaxOk) std::abort();
    for (size_t i = 0; i < d.value.size(); ++i) {
      const std::string& name = d.value[i].name;
      if (i > 0 && !(d.value[i - 1].name < name)) std::abort();
      if (toValidUtf8(name) != name) std::abort();
    }
  } else if (!d.value.empty()) {
    std::abort();
  }
  return 0;
}
