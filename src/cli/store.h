// The store as the commands use it: the data file's path and the store's
// operations on it, in one table, so that a test can put a fake in its
// place and a change of the store's interface is one edit here.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "instant.h"
#include "result.h"
#include "store/commit_turn.h"
#include "store/data_file.h"
#include "store/location.h"
#include "store/lock.h"
#include "store/stopwatches.h"

struct Store {
  std::string path;  // the data file
  // Why start-up could not make the data file's directory; a save that
  // fails reports this, its cause, instead of its own error.
  std::optional<std::string> directoryError;

  std::function<StoreLock(const std::string& path, LockFile how, Duration wait)> lock;
  std::function<Result<Stopwatches>(const std::string& path, const StoreLock& lock,
                                    FileStamp* stamp)>
      load;
  std::function<Result<Saved>(const std::string& path, const StoreLock& lock,
                              const Stopwatches& stopwatches, const FileStamp* loaded)>
      save;
  std::function<Result<>(const std::string& path, CommitTurn* turn)> holdTurn;
};

// The store at the location start-up found.
Store realStore(const Location& location);
