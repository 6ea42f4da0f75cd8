/*
 * Fills the store's table of operations with the real functions.
 */
#include "cli/store.h"

Store realStore(const Location& location) {
  return Store{location.dataFile, location.directoryError, lockStore,
               loadStopwatches,   saveStopwatches,         holdCommitTurn};
}
