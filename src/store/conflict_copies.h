// The copies a sync engine keeps of the data file when two machines changed
// it while apart: the engine keeps one side in the data file and the other
// in a copy beside it, which no command would otherwise read. A copy that
// holds names, or instants, that the data file lacks holds a change that
// is lost unless the user merges it by hand.
//
// The forms, for a data file NAME.EXT (EXT from its last dot; .stopwatches
// is all EXT):
//   NAME.sync-conflict-YYYYMMDD-HHMMSS-XXXXXXX.EXT   Syncthing's (X: the
//                                                     device's short ID)
//   NAME (conflict_on_DATE).EXT                       Unison's copyonconflict
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/stopwatches.h"

namespace store {

// A conflict copy that holds what the data file lacks.
struct ConflictCopy {
  std::string path;                // the copy
  std::vector<std::string> names;  // those it holds that the data file lacks, or holds at
                                   // another instant, in name order
  std::string error;               // where it cannot be read as a mapping: why (no names)
};

// Whether the file named name in a directory is a conflict copy of the data
// file named file in that directory, in one of the forms above.
bool isConflictCopyName(std::string_view name, std::string_view file);

// The conflict copies beside dataFile (behind a symbolic link, beside the
// file it leads to) that hold names or instants that stopwatches, what the
// data file holds, lacks, or cannot be read. One read of the directory;
// only the copies are opened. Nothing is changed; a directory that cannot
// be read has none.
std::vector<ConflictCopy> conflictCopies(const std::string& dataFile,
                                         const Stopwatches& stopwatches);

}  // namespace store
