// Faults during a save, killed saves, and signals at random moments: the
// data file always holds a complete mapping, the old one or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include "e2e/harness.h"
#include "store/json.h"

namespace {

// Preloads the shim with faults given as CALL=ERRNO[,CALL=ERRNO...].
RunOptions withFaults(const std::string& faults) {
  RunOptions o;
  o.preload = FAULT_SHIM_LIBRARY;
  o.env = {"TICKTRACK_FAULT=" + faults};
  return o;
}

// One fault, CALL=ERRNO.
std::string fault(const char* call, int errnum) {
  return call + std::string("=") + std::to_string(errnum);
}

RunOptions withFault(const char* call, int errnum = EIO) { return withFaults(fault(call, errnum)); }

struct FaultCase {
  const char* what;
  std::string faults;
  const char* op;  // the operation the message names; null when none
  bool saved;      // whether the new mapping is in place afterwards
};

const FaultCase faultCases[] = {
    {"create_EIO", fault("create", EIO), "open", false},
    // No inode for a new file, or a directory that refuses one: the file
    // is written in place.
    {"create_ENOSPC", fault("create", ENOSPC), nullptr, true},
    {"create_EDQUOT", fault("create", EDQUOT), nullptr, true},
    {"create_EACCES", fault("create", EACCES), nullptr, true},
    // A file system without unnamed files: a fresh name of its own.
    {"tmpfile_EOPNOTSUPP", fault("tmpfile", EOPNOTSUPP), nullptr, true},
    {"tmpfile_EISDIR", fault("tmpfile", EISDIR), nullptr, true},
    // No room for a second copy: in place, where every write fails too.
    {"write_ENOSPC", fault("write", ENOSPC), "write", false},
    {"partial_ENOSPC", fault("partial", ENOSPC), "write", false},
    {"write_EIO", fault("write", EIO), "write", false},
    {"fsync_EIO", fault("fsync", EIO), "sync", false},
    {"rename_EIO", fault("rename", EIO), "rename", false},
    // The data file cannot be renamed over (a mount point): in place.
    {"rename_EBUSY", fault("rename", EBUSY), nullptr, true},
    {"rename_EXDEV", fault("rename", EXDEV), nullptr, true},
    // The new content is in place and synced when these fail.
    {"close_EIO", fault("close", EIO), "close", true},
    {"dirsync_EIO", fault("dirsync", EIO), "sync", true},
    // A file system that cannot reserve space: in place all the same.
    {"create_EACCES_fallocate_EOPNOTSUPP",
     fault("create", EACCES) + "," + fault("fallocate", EOPNOTSUPP), nullptr, true},
    // Reservation refused on each way into an in-place write: the file is
    // left byte for byte.
    {"create_EACCES_fallocate_ENOSPC", fault("create", EACCES) + "," + fault("fallocate", ENOSPC),
     "allocate", false},
    {"create_ENOSPC_fallocate_ENOSPC", fault("create", ENOSPC) + "," + fault("fallocate", ENOSPC),
     "allocate", false},
    {"write_ENOSPC_fallocate_ENOSPC", fault("write", ENOSPC) + "," + fault("fallocate", ENOSPC),
     "allocate", false},
    {"rename_EBUSY_fallocate_EDQUOT", fault("rename", EBUSY) + "," + fault("fallocate", EDQUOT),
     "allocate", false},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class SaveFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SaveFaultTest, LeavesACompleteFileAndNoStray) {
  const FaultCase& c = GetParam();
  ScratchHome home;
  const std::string before = dataFileText(200);
  home.writeData(before);

  RunResult r = runTicktrack(home, {"new"}, withFaults(c.faults));
  EXPECT_EQ(r.status, 0);
  if (c.op == nullptr) {
    EXPECT_EQ(r.out, "");
  } else {
    // The message names the data file, whichever file the call was on.
    std::string message =
        "Error saving stopwatches: " + std::string(c.op) + " " + home.dataFile() + ": ";
    EXPECT_EQ(r.out.rfind(message, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }

  Result<Stopwatches> after = decodeStopwatches(readFile(home.dataFile()));
  ASSERT_EQ(after.error, "");
  if (c.saved) {
    EXPECT_EQ(after.value.size(), 201u);
  } else {
    EXPECT_EQ(readFile(home.dataFile()), before);
  }
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

INSTANTIATE_TEST_SUITE_P(Calls, SaveFaultTest, testing::ValuesIn(faultCases),
                         [](const auto& test) { return std::string(test.param.what); });

// A data file with a second hard link, reached directly or through a
// symbolic link, is written in place; a refused reservation leaves it as it
// was, and one the file system cannot make does not stop the save.
TEST(InPlaceReservationTest, LinkedFilesKeepTheirContent) {
  for (bool symbolic : {true, false}) {
    for (int errnum : {ENOSPC, EOPNOTSUPP}) {
      SCOPED_TRACE(std::string(symbolic ? "symbolic" : "hard") + " link, fallocate errno " +
                   std::to_string(errnum));
      ScratchHome home;
      mkdir(home.configDir().c_str(), 0755);
      const std::string target = home.root + "/synced.json";
      const std::string before = dataFileText(50);
      writeFile(target, before);
      if (symbolic) {
        ASSERT_EQ(link(target.c_str(), (target + ".2").c_str()), 0);
      }
      int rc = symbolic ? symlink(target.c_str(), home.dataFile().c_str())
                        : link(target.c_str(), home.dataFile().c_str());
      ASSERT_EQ(rc, 0);
      RunResult r = runTicktrack(home, {"new"}, withFault("fallocate", errnum));
      if (errnum == ENOSPC) {
        EXPECT_EQ(r.out, "Error saving stopwatches: allocate " + home.dataFile() +
                             ": no space left on device\n");
        EXPECT_EQ(readFile(target), before);
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(decodeFile(target).size(), 51u);
      }
    }
  }
}

TEST(KilledSaveTest, FileIsAlwaysTheOldOrTheNewMapping) {
  ScratchHome home;
  home.writeData(dataFileText(20'000));
  size_t expected = 20'000;
  std::mt19937 random(12345);
  for (int i = 0; i < 60; ++i) {
    std::string name = "killed" + std::to_string(i);
    RunningTicktrack t = startTicktrack(home, {name});
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
    kill(t.pid, SIGKILL);
    waitForEnd(t, 5'000);

    Result<Stopwatches> now = decodeStopwatches(readFile(home.dataFile()));
    ASSERT_EQ(now.error, "") << "after kill " << i;
    if (findStopwatch(now.value, name)) ++expected;
    ASSERT_EQ(now.value.size(), expected) << "after kill " << i;
  }
  // The new file has a name only between its link and the rename, when it
  // is already complete: a kill in that moment may leave it, whole, until
  // the next save removes it.
  std::vector<std::string> left = listDirectory(home.configDir());
  EXPECT_LE(left.size(), 3u) << testing::PrintToString(left);
  for (const std::string& f : left) {
    if (f == ".stopwatches" || f == ".stopwatches.lock") continue;
    EXPECT_EQ(f.rfind(".stopwatches.new-", 0), 0u) << f;
    EXPECT_EQ(decodeStopwatches(readFile(home.configDir() + "/" + f)).error, "") << f;
  }
  EXPECT_EQ(runTicktrack(home, {"last"}).out, "");
  EXPECT_EQ(decodeStopwatches(readFile(home.dataFile())).value.size(), expected + 1);
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

// Killed saves where the file system has no unnamed files: the named new
// file may be left at any moment, but the data file is always whole.
TEST(KilledSaveTest, WithoutUnnamedFilesTheDataFileStaysWhole) {
  ScratchHome home;
  home.writeData(dataFileText(20'000));
  std::mt19937 random(54321);
  for (int i = 0; i < 20; ++i) {
    RunningTicktrack t =
        startTicktrack(home, {"killed" + std::to_string(i)}, withFault("tmpfile", EOPNOTSUPP));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
    kill(t.pid, SIGKILL);
    waitForEnd(t, 5'000);
    ASSERT_EQ(decodeStopwatches(readFile(home.dataFile())).error, "") << "after kill " << i;
  }
  // Whatever the kills left under the new files' names goes with the next
  // save.
  EXPECT_EQ(runTicktrack(home, {"last"}, withFault("tmpfile", EOPNOTSUPP)).out, "");
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

TEST(UnlockedReplaceTest, ReadersAlwaysSeeACompleteFile) {
  // Without locks (as on a file system that has none), readers and writers
  // run at once; the rename still shows each reader one whole version.
  ScratchHome home;
  home.writeData(dataFileText(5'000));
  std::thread writers([&] {
    for (int i = 0; i < 30; ++i) {
      RunResult r = runTicktrack(home, {"w" + std::to_string(i)}, withFault("flock", ENOLCK));
      EXPECT_EQ(r.out, "");
    }
  });
  for (int i = 0; i < 60; ++i) {
    RunResult r = runTicktrack(home, {"-c", "missing"}, withFault("flock", ENOLCK));
    EXPECT_EQ(r.out, "Stopwatch 'missing' does not exist.\n") << "reader " << i;
  }
  writers.join();
}

class RandomSignalTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RandomSignalTest, AlwaysEndWithZeroAndOnlyFrames) {
  ScratchHome home;
  std::mt19937 random(777);
  for (int round = 0; round < 20; ++round) {
    RunningTicktrack t = startTicktrack(home, GetParam());
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 5'000));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    int burst = 1 + static_cast<int>(random() % 5);
    for (int k = 0; k < burst; ++k) kill(t.pid, random() % 2 ? SIGINT : SIGTERM);
    EXPECT_EQ(waitForEnd(t, 5'000), 0) << "round " << round;
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(parseFrames(t.out, &frames, true)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, RandomSignalTest,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"-t", "1h"}),
                         [](const auto& test) {
                           return test.param.empty() ? "CountUp" : "Countdown";
                         });

}  // namespace
