// What the display prints: frames, and the usage text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One frame's fields, parsed from "\r%02dd %02dh %02dm %02ds %03dms".
struct ParsedFrame {
  long long nanos = 0;  // the duration it shows, to the millisecond
  size_t length = 0;    // bytes of the frame text
};

// Splits output into frames; false when anything else is in it. A last
// frame cut short by the exit is allowed when allowCut is set.
bool parseFrames(const std::string& out, std::vector<ParsedFrame>* frames, bool allowCut = false);
