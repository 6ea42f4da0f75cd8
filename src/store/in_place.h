// Writing the data file in place, behind the side file (in_place.cpp says
// how).
#pragma once

#include <string>

#include "store/file_stamp.h"
#include "store/save_steps.h"

namespace store {

// Writes text over t's file (made where there is none); loaded is what the
// load saw.
PathEnd saveInPlace(const Target& t, const std::string& text, const FileStamp* loaded);

}  // namespace store
