// Replacing the data file: a complete new file renamed over it
// (replace.cpp says how).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "store/file_stamp.h"
#include "store/save_steps.h"

namespace store {

// Replaces t's file with one holding text. existing is the file's stat, or
// null when there is none yet; loaded is what the load saw. None where the
// replacing gave way (undone) to writing in place.
std::optional<PathEnd> replaceFile(const Target& t, const std::string& text,
                                   const struct stat* existing, const FileStamp* loaded);

}  // namespace store
