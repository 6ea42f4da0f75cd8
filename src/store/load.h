// Loading the data file (load.cpp).
#pragma once

#include <string_view>

#include "result.h"
#include "store/file_stamp.h"
#include "store/save_steps.h"
#include "store/stopwatches.h"

namespace store {

// The mapping the file at t holds, a save cut short rolled back first when
// locked (and shown as it was before it otherwise); *stamp gets what it was
// read from.
Result<Stopwatches> loadData(const Target& t, bool locked, FileStamp* stamp);

// Whether now is what a write of text over before, cut short anywhere, can
// have left: each byte the one before, the one of text (padded with blanks
// as the in-place write pads it) or a zero, no longer than the longer of
// the two. A rollback cut short leaves such a mix too.
bool cutShortWrite(std::string_view now, std::string_view before, std::string_view text);

}  // namespace store
