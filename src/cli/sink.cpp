/*
 * Writes messages and keeps any failure in the sink until the exit status is settled.
 */
#include "cli/sink.h"

#include "output.h"

namespace cli {

void say(Sink& sink, std::string_view text) {
  // Set but not cleared here, so a later success cannot hide an earlier loss.
  if (!sink.write(text)) sink.failed = true;
}

int statusAfterWriting(const Sink& sink, int status) {
  return status == 0 && sink.failed ? 1 : status;
}

Sink standardOutput() { return Sink{printText, false}; }

}  // namespace cli
