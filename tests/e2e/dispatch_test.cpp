// The command line: which argument shapes do what.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "e2e/harness.h"

namespace {

struct DispatchCase {
  const char* what;
  std::vector<std::string> args;
  std::string out;  // all of standard output
  int status;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.what; }

const std::string missing = "Stopwatch 'gone' does not exist.\n";
const std::string noUnit = "Error parsing duration: time: missing unit in duration \"5\"\n";

// Every command word in each of its forms, and the shapes that match no
// command, which print the usage text and end with the status of a usage
// error. None of these creates a data file.
const DispatchCase dispatchCases[] = {
    {"-h", {"-h"}, usageText, 0},
    {"help", {"help"}, usageText, 0},
    {"--help", {"--help"}, usageText, 0},
    {"-c", {"-c", "gone"}, missing, 1},
    {"clear", {"clear", "gone"}, missing, 1},
    {"--clear", {"--clear", "gone"}, missing, 1},
    {"-t", {"-t", "5"}, noUnit, 1},
    {"timer", {"timer", "5"}, noUnit, 1},
    {"--timer", {"--timer", "5"}, noUnit, 1},
    {"help and a word", {"help", "me"}, usageText, 2},
    {"-h and a word", {"-h", "x"}, usageText, 2},
    {"a name and a word", {"work", "x"}, usageText, 2},
    {"upper-case -C", {"-C", "work"}, usageText, 2},
    {"an = form", {"--timer=5m", "x"}, usageText, 2},
    {"two empty words", {"", ""}, usageText, 2},
    {"-c and two names", {"-c", "a", "b"}, usageText, 2},
    {"-t and two words", {"-t", "1m", "30s"}, usageText, 2},
    {"four words", {"a", "b", "c", "d"}, usageText, 2},
};

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, RunsTheCommandOfItsShape) {
  const DispatchCase& c = GetParam();
  ScratchHome home;
  RunResult r = runTicktrack(home, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fileExists(home.dataFile()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DispatchTest, testing::ValuesIn(dispatchCases));

// Every outcome and the status it ends with: 0 for what went as asked, 1
// after an error line, 2 for a usage error (above), 128 plus the signal
// for a countdown that a signal cut short; a signal is how a stopwatch
// ends, with 0.
struct OutcomeCase {
  const char* what;
  std::function<void(ScratchHome&)> prepare;  // none when empty
  std::vector<std::string> args;
  int signal;  // sent once the first frame is drawn; 0: none
  int status;
  std::string out;          // the start of standard output
  std::string faults = {};  // for the fault shim, CALL=ERRNO; none when empty
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.what; }

void startedWork(ScratchHome& home) {
  home.writeData("{\n  \"work\": \"2024-09-27T15:22:11Z\"\n}");
}

const OutcomeCase outcomeCases[] = {
    {"start", {}, {"work"}, 0, 0, ""},
    {"removal", startedWork, {"-c", "work"}, 0, 0, ""},
    {"removal_of_a_missing_name", {}, {"-c", "nosuch"}, 0, 1, "Stopwatch 'nosuch' does not exist."},
    {"load_error",
     [](ScratchHome& h) { h.writeData("[]"); },
     {"work"},
     0,
     1,
     "Error loading stopwatches: "},
    {"save_error",
     [](ScratchHome& h) { h.writeData("{}"); },
     {"work"},
     0,
     1,
     "Error saving stopwatches: rename ",
     "rename=5"},
    {"no_home",
     [](ScratchHome& h) { h.setEntries({}); },
     {"work"},
     0,
     1,
     "Error getting user home directory: "},
    {"bad_duration", {}, {"-t", "5x"}, 0, 1, "Error parsing duration: "},
    {"countdown_run_out", {}, {"-t", "50ms"}, 0, 0, "\r"},
    {"countdown_sigint", {}, {"-t", "1h"}, SIGINT, 128 + SIGINT, "\r"},
    {"countdown_sigterm", {}, {"-t", "1h"}, SIGTERM, 128 + SIGTERM, "\r"},
    {"stopwatch_sigint", {}, {}, SIGINT, 0, "\r"},
    {"stopwatch_sigterm", {}, {}, SIGTERM, 0, "\r"},
    {"view_sigint", startedWork, {"work"}, SIGINT, 0, "\r"},
    {"view_sigterm", startedWork, {"work"}, SIGTERM, 0, "\r"},
};

class OutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, EndsWithItsStatus) {
  const OutcomeCase& c = GetParam();
  ScratchHome home;
  if (c.prepare) c.prepare(home);
  RunningTicktrack t =
      startTicktrack(home, c.args, c.faults.empty() ? RunOptions{} : withFaults(home, c.faults));
  if (c.signal != 0) {
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() > 1; }, 5'000));
    EXPECT_EQ(interrupt(t, c.signal), c.status);
  } else {
    EXPECT_EQ(waitForEnd(t, 10'000), c.status);
  }
  EXPECT_EQ(t.out.rfind(c.out, 0), 0u) << t.out;
  if (!c.faults.empty()) {
    EXPECT_TRUE(fired(home, c.faults.substr(0, c.faults.find('='))));
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest, testing::ValuesIn(outcomeCases),
                         [](const auto& test) { return std::string(test.param.what); });

// Where standard output goes in a run that cannot write it.
enum class Unwritable {
  full,             // /dev/full: ENOSPC
  closed,           // no descriptor 1: EBADF
  readerGone,       // a pipe with no reader: SIGPIPE, as is usual
  readerGoneEpipe,  // the same with SIGPIPE ignored: EPIPE
};

void redirectOutput(Unwritable how) {
  // In the child before exec: system calls only.
  int p[2];
  switch (how) {
    case Unwritable::full: dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); break;
    case Unwritable::closed: close(STDOUT_FILENO); break;
    case Unwritable::readerGone:
    case Unwritable::readerGoneEpipe:
      if (pipe(p) != 0) _exit(125);
      close(p[0]);
      dup2(p[1], STDOUT_FILENO);
      signal(SIGPIPE, how == Unwritable::readerGone ? SIG_DFL : SIG_IGN);
      break;
  }
}

struct UnwrittenCase {
  const char* what;
  std::vector<std::string> args;
  Unwritable how;
  int status;
  std::function<void(ScratchHome&)> prepare = {};
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) { *os << c.what; }

// A message or the usage text that could not be written is a failure;
// a reader gone ends the process by SIGPIPE unless that is ignored.
const UnwrittenCase unwrittenCases[] = {
    {"usage_text_to_a_full_disk", {"-h"}, Unwritable::full, 1},
    {"usage_text_to_no_descriptor", {"-h"}, Unwritable::closed, 1},
    {"usage_text_to_a_reader_gone", {"-h"}, Unwritable::readerGone, 128 + SIGPIPE},
    {"usage_text_to_a_reader_gone_sigpipe_ignored", {"-h"}, Unwritable::readerGoneEpipe, 1},
    {"does_not_exist_to_a_full_disk", {"-c", "gone"}, Unwritable::full, 1},
    {"load_error_to_a_full_disk",
     {"work"},
     Unwritable::full,
     1,
     [](ScratchHome& h) { h.writeData("[]"); }},
    {"duration_error_to_a_full_disk", {"-t", "5"}, Unwritable::full, 1},
    // A usage error keeps its own status.
    {"usage_error_to_a_full_disk", {"a", "b"}, Unwritable::full, 2},
    // A start writes nothing, so there is nothing to fail.
    {"start_to_a_full_disk", {"work"}, Unwritable::full, 0},
};

class UnwrittenOutputTest : public testing::TestWithParam<UnwrittenCase> {};

TEST_P(UnwrittenOutputTest, EndsWithItsStatus) {
  const UnwrittenCase& c = GetParam();
  ScratchHome home;
  if (c.prepare) c.prepare(home);
  Unwritable how = c.how;
  RunResult r = runTicktrack(home, c.args, withChildSetup([how] { redirectOutput(how); }));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  if (c.args == std::vector<std::string>{"work"} && c.status == 0) {
    EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "work"), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwrittenOutputTest, testing::ValuesIn(unwrittenCases),
                         [](const auto& test) { return std::string(test.param.what); });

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
