// Loading the data file (load.cpp).
#pragma once

#include "result.h"
#include "store/file_stamp.h"
#include "store/save_steps.h"
#include "store/stopwatches.h"

// The mapping the file at t holds, a save cut short rolled back first when
// locked (and shown as it was before it otherwise); *stamp gets what it was
// read from.
Result<Stopwatches> loadData(const Target& t, bool locked, FileStamp* stamp);
