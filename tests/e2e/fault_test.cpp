// Faults during a save, killed saves, and signals at random moments: the
// data file always holds a complete mapping, the old one or the new one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include "e2e/harness.h"
#include "store/json.h"

namespace {

RunOptions withFault(const std::string& call, int errnum = EIO) {
  RunOptions o;
  o.preload = FAULT_SHIM_LIBRARY;
  o.env = {"TICKTRACK_FAULT=" + call, "TICKTRACK_FAULT_ERRNO=" + std::to_string(errnum)};
  return o;
}

struct FaultCase {
  const char* call;
  int errnum;
  const char* op;      // the operation the message names
  bool newFile;        // whether the message names the new file
  bool saved;          // whether the new mapping is in place afterwards
};

const FaultCase faultCases[] = {
    {"create", EIO, "open", true, false},
    {"create", ENOSPC, "open", true, false},
    // A directory that refuses new files: the in-place write is tried and
    // refused the same way.
    {"create", EACCES, "open", false, false},
    {"write", ENOSPC, "write", true, false},
    {"partial", ENOSPC, "write", true, false},
    {"fsync", EIO, "sync", true, false},
    {"close", EIO, "close", true, false},
    {"rename", EIO, "rename", true, false},
    // The rename has been made; only its durability is in doubt.
    {"dirsync", EIO, "sync", false, true},
};

class SaveFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SaveFaultTest, LeavesACompleteFileAndNoStray) {
  const FaultCase& c = GetParam();
  ScratchHome home;
  const std::string before = dataFileText(200);
  home.writeData(before);

  RunResult r = runTicktrack(home, {"new"}, withFault(c.call, c.errnum));
  EXPECT_EQ(r.status, 0);
  std::string path = c.newFile ? home.dataFile() + ".new"
                               : (c.saved ? home.configDir() : home.dataFile());
  std::string message = "Error saving stopwatches: " + std::string(c.op) + " " + path + ": ";
  EXPECT_EQ(r.out.rfind(message, 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  DecodedStopwatches after = decodeStopwatches(readFile(home.dataFile()));
  ASSERT_EQ(after.error, "");
  if (c.saved) {
    EXPECT_EQ(after.stopwatches.size(), 201u);
  } else {
    EXPECT_EQ(readFile(home.dataFile()), before);
  }
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

INSTANTIATE_TEST_SUITE_P(Calls, SaveFaultTest, testing::ValuesIn(faultCases),
                         [](const auto& info) {
                           return std::string(info.param.call) + "_" +
                                  std::to_string(info.param.errnum);
                         });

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

    DecodedStopwatches now = decodeStopwatches(readFile(home.dataFile()));
    ASSERT_EQ(now.error, "") << "after kill " << i;
    if (findStopwatch(now.stopwatches, name)) ++expected;
    ASSERT_EQ(now.stopwatches.size(), expected) << "after kill " << i;
  }
  // Whatever a killed save left beside the file goes with the next save.
  EXPECT_EQ(runTicktrack(home, {"last"}).out, "");
  EXPECT_EQ(decodeStopwatches(readFile(home.dataFile())).stopwatches.size(), expected + 1);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

TEST(UnlockedReplaceTest, ReadersAlwaysSeeACompleteFile) {
  // Without locks (as on a file system that has none), readers and writers
  // run at once; the rename still shows each reader one whole version.
  ScratchHome home;
  home.writeData(dataFileText(5'000));
  std::thread writers([&] {
    for (int i = 0; i < 30; ++i) {
      RunResult r = runTicktrack(home, {"w" + std::to_string(i)}, withFault("flock"));
      EXPECT_TRUE(r.out.empty() || r.out.rfind("Error saving stopwatches: ", 0) == 0) << r.out;
    }
  });
  for (int i = 0; i < 60; ++i) {
    RunResult r = runTicktrack(home, {"-c", "missing"}, withFault("flock"));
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
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 2'000));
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
                         [](const auto& info) { return info.param.empty() ? "CountUp" : "Countdown"; });

}  // namespace
