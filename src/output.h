// Unbuffered writes to standard output, where every message goes.
#pragma once

#include <string_view>

// Writes all of text to standard output with write(2), going on after short
// writes and EINTR; a failure is ignored, as there is nowhere to report it.
void printText(std::string_view text);
