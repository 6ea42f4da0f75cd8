// The command line: which argument shapes do what.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

struct DispatchCase {
  const char* what;
  std::vector<std::string> args;
  std::string out;  // all of standard output
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.what; }

const std::string missing = "Stopwatch 'gone' does not exist.\n";
const std::string noUnit = "Error parsing duration: time: missing unit in duration \"5\"\n";

// Every command word in each of its forms, and the shapes that match no
// command, which end at once, silently. None of these creates a data file.
const DispatchCase dispatchCases[] = {
    {"-h", {"-h"}, usageText},
    {"help", {"help"}, usageText},
    {"--help", {"--help"}, usageText},
    {"-c", {"-c", "gone"}, missing},
    {"clear", {"clear", "gone"}, missing},
    {"--clear", {"--clear", "gone"}, missing},
    {"-t", {"-t", "5"}, noUnit},
    {"timer", {"timer", "5"}, noUnit},
    {"--timer", {"--timer", "5"}, noUnit},
    {"help and a word", {"help", "me"}, ""},
    {"-h and a word", {"-h", "x"}, ""},
    {"a name and a word", {"work", "x"}, ""},
    {"upper-case -C", {"-C", "work"}, ""},
    {"an = form", {"--timer=5m", "x"}, ""},
    {"two empty words", {"", ""}, ""},
    {"-c and two names", {"-c", "a", "b"}, ""},
    {"-t and two words", {"-t", "5s", "x"}, ""},
    {"four words", {"a", "b", "c", "d"}, ""},
};

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, RunsTheCommandOfItsShape) {
  const DispatchCase& c = GetParam();
  ScratchHome home;
  RunResult r = runTicktrack(home, c.args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fileExists(home.dataFile()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DispatchTest, testing::ValuesIn(dispatchCases));

// The program's own usage text: six lines, the dashes in column 25.
TEST(UsageTextTest, DashesStandInColumn25) {
  ScratchHome home;
  std::string text = runTicktrack(home, {"-h"}).out;
  ASSERT_EQ(text.rfind("Usage:\n", 0), 0u) << text;
  size_t lineStart = text.find('\n') + 1;
  int lines = 1;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    ASSERT_NE(end, std::string::npos) << "the last line has no newline";
    std::string line = text.substr(lineStart, end - lineStart);
    EXPECT_EQ(line.find(" - "), 23u) << line;
    EXPECT_EQ(line.rfind("  ticktrack ", 0), 0u) << line;
    lineStart = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 6);
}

}  // namespace
