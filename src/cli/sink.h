// Where the commands' messages go: standard output in a real run, a buffer
// in a test.
#pragma once

#include <functional>
#include <string_view>

namespace cli {

struct Sink {
  // Writes one whole message; false when not all of it could be written.
  std::function<bool(std::string_view)> write;
  bool failed = false;  // a message was not written
};

// Writes text to the sink, noting a failure there.
void say(Sink& sink, std::string_view text);

// The status a command ends with once its messages are written: a success
// whose message could not be written is a failure (1); any other status
// stays.
int statusAfterWriting(const Sink& sink, int status);

// Standard output, one write(2) per message.
Sink standardOutput();

}  // namespace cli
