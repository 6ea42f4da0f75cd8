/*
 * Stands in for the store on disk with callbacks that work on the fake's own members. A test sets
 * counters and errors beforehand; each callback checks its path, and lock, load, save and holdTurn
 * also log to calls, so that a test can check what was called and in what order.
 */
#include "cli/fake_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace store;
using namespace cli;

Store FakeStore::store() {
  Store s;
  s.path = path;
  s.directoryError = directoryError;
  // The callbacks capture this, so the fake must outlive the Store and stay where it is.
  s.lock = [this](const std::string& p, LockFile how, Duration wait) {
    EXPECT_EQ(p, path);
    calls.push_back(std::string(wait == 0 ? "try " : "wait ") +
                    (how == LockFile::create ? "create" : "ifPresent"));
    StoreLock lock;
    // Only a try can come back busy; a waiting lock goes on to the absent test or succeeds.
    if (wait == 0 && lockBusy) {
      lock.busy = true;
    } else if (how == LockFile::ifPresent && lockFileAbsent) {
      lock.absent = true;
    } else {
      // A real descriptor, so that held() is true in the load and save that follow.
      lock.fd = FileDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(lock.held());
    }
    return lock;
  };
  s.load = [this](const std::string& p, const StoreLock& lock, FileStamp* stamp) {
    EXPECT_EQ(p, path);
    EXPECT_NE(stamp, nullptr);
    calls.push_back(lock.held() ? "load held" : lock.busy ? "load busy" : "load absent");
    // A failing load uses up one count and leaves the stamp unwritten.
    if (failingLoads > 0) {
      --failingLoads;
      return Result<Stopwatches>(failure(loadError));
    }
    // Set before the count drops, so a hidden load reports no file along with its empty list.
    stamp->exists = fileThere && hidingLoads == 0;
    if (hidingLoads > 0) {
      --hidingLoads;
      return success(Stopwatches{});
    }
    return success(file);
  };
  s.save = [this](const std::string& p, const StoreLock& lock, const Stopwatches& stopwatches,
                  const FileStamp* loaded) -> Result<Saved> {
    EXPECT_EQ(p, path);
    EXPECT_TRUE(lock.held()) << "a save without the lock";
    EXPECT_NE(loaded, nullptr);
    calls.push_back("save");
    if (saveError) return failure(*saveError);
    // Plays another process changing the file first: otherChange edits it, and the caller's
    // entries are neither stored nor counted in saves.
    if (changedSaves > 0) {
      --changedSaves;
      otherChange(file);
      return success(Saved::fileChanged);
    }
    file = stopwatches;
    ++saves;
    return success(Saved::done);
  };
  s.holdTurn = [this](const std::string& p, CommitTurn*) -> Result<> {
    EXPECT_EQ(p, path);
    calls.push_back("turn");
    if (turnError) return failure(*turnError);
    return success();
  };
  s.conflicts = [this](const std::string& p, const Stopwatches& stopwatches) {
    EXPECT_EQ(p, path);
    lookedWith = stopwatches;
    return conflicts;
  };
  return s;
}

int FakeStore::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

Sink CapturedOutput::sink() {
  return Sink{[this](std::string_view t) {
                // A refused write leaves text alone, so text holds just what got through.
                if (refuse) return false;
                text += t;
                return true;
              },
              false};
}
