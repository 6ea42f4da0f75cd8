// A store in memory for the command layer's tests: the data file as a
// mapping, the lock's answers, and faults to inject, with a record of each
// call the commands made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/sink.h"
#include "store/change.h"

struct FakeStore {
  std::string path = "/home/u/.config/.stopwatches";
  std::optional<std::string> directoryError;

  store::Stopwatches file;  // what the data file holds
  bool fileThere = true;    // whether there is a data file (else file is empty)
  int hidingLoads = 0;      // the first loads find no file: another machine's rename hides it

  bool lockBusy = false;        // a try without waiting finds the lock held
  bool lockFileAbsent = false;  // there is no lock file (LockFile::ifPresent)
  int failingLoads = 0;         // the first loads fail with loadError
  std::string loadError = "read " + path + ": input/output error";
  std::optional<std::string> saveError;  // every save fails so
  std::optional<std::string> turnError;  // taking the turn fails so
  // Saves that find the file changed since its load: before each, another
  // machine's command made otherChange, and nothing is written.
  int changedSaves = 0;
  std::function<void(store::Stopwatches&)> otherChange = [](store::Stopwatches&) {};
  // The conflict copies the look for them finds, whatever the mapping; the
  // mapping the last look was given.
  std::vector<store::ConflictCopy> conflicts;
  std::optional<store::Stopwatches> lookedWith;

  // Each call in order: "try create", "wait create", "try ifPresent",
  // "load held", "load busy", "load absent", "save", "turn".
  std::vector<std::string> calls;
  int saves = 0;  // the saves that wrote the file

  store::Store store();
  int count(const std::string& call) const;
};

// A sink that keeps what is written, or refuses every write.
struct CapturedOutput {
  std::string text;
  bool refuse = false;
  cli::Sink sink();
};
