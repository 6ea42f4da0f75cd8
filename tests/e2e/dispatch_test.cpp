// The command line: which argument shapes do what.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

TEST(DispatchTest, HelpWordsPrintTheUsageText) {
  ScratchHome home;
  for (const char* word : {"-h", "help", "--help"}) {
    RunResult r = runTicktrack(home, {word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, usageText) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  EXPECT_FALSE(fileExists(home.dataFile()));
}

TEST(DispatchTest, UsageTextDashesStandInColumn25) {
  std::string text = usageText;
  size_t lineStart = text.find('\n') + 1;
  int lines = 1;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    EXPECT_EQ(text.substr(lineStart, end - lineStart).find(" - "), 23u);
    lineStart = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 6);
}

// Shapes that match no command end at once, silently, with status 0.
const std::vector<std::vector<std::string>> silentShapes = {
    {"help", "me"},
    {"-h", "x"},
    {"work", "x"},
    {"-C", "work"},
    {"--timer=5m", "x"},
    {"", ""},
    {"-c", "a", "b"},
    {"-t", "5s", "x"},
    {"a", "b", "c", "d"},
};

TEST(DispatchTest, UnknownShapesAreSilent) {
  ScratchHome home;
  for (const auto& args : silentShapes) {
    RunResult r = runTicktrack(home, args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  EXPECT_FALSE(fileExists(home.dataFile()));
}

TEST(DispatchTest, RemovalWordsRemove) {
  ScratchHome home;
  for (const char* word : {"-c", "clear", "--clear"}) {
    RunResult r = runTicktrack(home, {word, "gone"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "Stopwatch 'gone' does not exist.\n") << word;
  }
}

TEST(DispatchTest, TimerWordsCountDown) {
  ScratchHome home;
  for (const char* word : {"-t", "timer", "--timer"}) {
    RunResult r = runTicktrack(home, {word, "5"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "Error parsing duration: time: missing unit in duration \"5\"\n")
        << word;
  }
  EXPECT_FALSE(fileExists(home.dataFile()));
}

}  // namespace
