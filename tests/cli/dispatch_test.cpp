// The command line in process: which argument shapes do what, with what
// status and output, and a message that could not be written.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "cli/fake_store.h"
#include "instant_at.h"
#include "support/usage.h"

using namespace store;
using namespace cli;

namespace {

const Instant recorded = instantAt(1'727'450'531);

enum class Kind { exit, show, countDown };

struct DispatchCase {
  const char* what;
  std::vector<std::string_view> args;
  Kind kind;
  int status;       // for an exit
  std::string out;  // all that was written
  bool store;       // whether it uses the store
  // For a countdown, how far its end is from now; for a view, the
  // recorded instant (true) or now (false).
  Duration countdown = 0;
  bool recordedStart = false;
  std::vector<std::string> names = {"work"};  // what the file holds after
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.what; }

const std::string missing = "Stopwatch 'gone' does not exist.\n";
const std::string noUnit = "Error parsing duration: time: missing unit in duration \"5\"\n";

// The file holds work. Every command word in each of its forms; the words
// alone, which are names; and the shapes that match no command, which
// print the usage text and end with the status of a usage error.
const DispatchCase dispatchCases[] = {
    {"none", {}, Kind::show, 0, "", false},
    {"-h", {"-h"}, Kind::exit, 0, usageText, false},
    {"help", {"help"}, Kind::exit, 0, usageText, false},
    {"--help", {"--help"}, Kind::exit, 0, usageText, false},
    {"a new name", {"new"}, Kind::exit, 0, "", true, 0, false, {"new", "work"}},
    {"a recorded name", {"work"}, Kind::show, 0, "", true, 0, true},
    {"the empty name", {""}, Kind::exit, 0, "", true, 0, false, {"", "work"}},
    {"-t alone", {"-t"}, Kind::exit, 0, "", true, 0, false, {"-t", "work"}},
    {"-c alone", {"-c"}, Kind::exit, 0, "", true, 0, false, {"-c", "work"}},
    {"upper-case -H", {"-H"}, Kind::exit, 0, "", true, 0, false, {"-H", "work"}},
    {"an = form alone", {"--timer=5m"}, Kind::exit, 0, "", true, 0, false, {"--timer=5m", "work"}},
    {"-c", {"-c", "work"}, Kind::exit, 0, "", true, 0, false, {}},
    {"clear", {"clear", "work"}, Kind::exit, 0, "", true, 0, false, {}},
    {"--clear", {"--clear", "work"}, Kind::exit, 0, "", true, 0, false, {}},
    {"-c of a missing name", {"-c", "gone"}, Kind::exit, 1, missing, true},
    {"-c help", {"-c", "help"}, Kind::exit, 1, "Stopwatch 'help' does not exist.\n", true},
    {"-t", {"-t", "90s"}, Kind::countDown, 0, "", false, 90 * nanosPerSecond},
    {"timer", {"timer", "1m"}, Kind::countDown, 0, "", false, 60 * nanosPerSecond},
    {"--timer", {"--timer", "2h"}, Kind::countDown, 0, "", false, 7200 * nanosPerSecond},
    {"-t of no duration", {"-t", "5"}, Kind::exit, 1, noUnit, false},
    {"timer of no duration", {"timer", "5"}, Kind::exit, 1, noUnit, false},
    {"help and a word", {"help", "me"}, Kind::exit, 2, usageText, false},
    {"a name and a word", {"work", "x"}, Kind::exit, 2, usageText, false},
    {"upper-case -C", {"-C", "work"}, Kind::exit, 2, usageText, false},
    {"an = form", {"--timer=5m", "x"}, Kind::exit, 2, usageText, false},
    {"two empty words", {"", ""}, Kind::exit, 2, usageText, false},
    {"-c and two names", {"-c", "a", "b"}, Kind::exit, 2, usageText, false},
    {"four words", {"a", "b", "c", "d"}, Kind::exit, 2, usageText, false},
};

class CommandDispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(CommandDispatchTest, RunsTheCommandOfItsShape) {
  const DispatchCase& c = GetParam();
  FakeStore fake;
  setStopwatch(fake.file, "work", recorded);
  CapturedOutput out;
  Sink sink = out.sink();
  Instant before = wallAndMonotonicNow();
  Outcome o = dispatch(c.args, fake.store(), sink);
  Instant after = wallAndMonotonicNow();
  EXPECT_EQ(out.text, c.out);
  std::vector<std::string> names;
  for (const Stopwatch& s : fake.file) names.push_back(s.name);
  EXPECT_EQ(names, c.names);
  switch (c.kind) {
    case Kind::exit:
      ASSERT_TRUE(std::holds_alternative<Exit>(o));
      EXPECT_EQ(std::get<Exit>(o).status, c.status);
      break;
    case Kind::show: {
      ASSERT_TRUE(std::holds_alternative<Show>(o));
      const Instant& start = std::get<Show>(o).start;
      if (c.recordedStart) {
        EXPECT_EQ(start.wallSeconds, recorded.wallSeconds);
      } else {
        // The quick stopwatch counts from the dispatch, on the monotonic
        // clock.
        EXPECT_TRUE(start.hasMonotonic);
        EXPECT_LE(difference(before, start), 0);
        EXPECT_LE(difference(start, after), 0);
      }
      break;
    }
    case Kind::countDown: {
      ASSERT_TRUE(std::holds_alternative<CountDown>(o));
      const Instant& end = std::get<CountDown>(o).end;
      EXPECT_TRUE(end.hasMonotonic);
      EXPECT_LE(difference(addDuration(before, c.countdown), end), 0);
      EXPECT_LE(difference(end, addDuration(after, c.countdown)), 0);
      break;
    }
  }
  EXPECT_EQ(!fake.calls.empty(), c.store) << testing::PrintToString(fake.calls);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CommandDispatchTest, testing::ValuesIn(dispatchCases));

TEST(SinkTest, AFailedWriteTurnsASuccessIntoAFailure) {
  CapturedOutput out;
  Sink sink = out.sink();
  say(sink, "a");
  EXPECT_FALSE(sink.failed);
  EXPECT_EQ(statusAfterWriting(sink, 0), 0);
  out.refuse = true;
  say(sink, "b");
  EXPECT_TRUE(sink.failed);
  out.refuse = false;
  say(sink, "c");
  EXPECT_TRUE(sink.failed) << "a later write that went through does not undo the failure";
  EXPECT_EQ(out.text, "ac");
  EXPECT_EQ(statusAfterWriting(sink, 0), 1);
  EXPECT_EQ(statusAfterWriting(sink, 1), 1);
  EXPECT_EQ(statusAfterWriting(sink, 2), 2);
}

// A message that could not be written ends a command that otherwise went
// as asked with 1; a usageText error keeps its own status.
TEST(SinkTest, UnwrittenMessageEndsTheCommandWithOne) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
  };
  for (const Case& c :
       {Case{{"-h"}, 1}, Case{{"-c", "gone"}, 1}, Case{{"-t", "5"}, 1}, Case{{"a", "b"}, 2}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeStore fake;
    CapturedOutput out;
    out.refuse = true;
    Sink sink = out.sink();
    Outcome o = dispatch(c.args, fake.store(), sink);
    EXPECT_TRUE(sink.failed);
    ASSERT_TRUE(std::holds_alternative<Exit>(o));
    EXPECT_EQ(std::get<Exit>(o).status, c.status);
  }
  // A start prints nothing, so a sink that refuses changes nothing.
  FakeStore fake;
  CapturedOutput out;
  out.refuse = true;
  Sink sink = out.sink();
  Outcome o = dispatch(std::vector<std::string_view>{"work"}, fake.store(), sink);
  EXPECT_EQ(std::get<Exit>(o).status, 0);
  EXPECT_FALSE(sink.failed);
}

TEST(SinkTest, StartUpFailureIsReportedWithOne) {
  CapturedOutput out;
  Sink sink = out.sink();
  EXPECT_EQ(startUpFailed(sink, "user: unknown userid 7"), 1);
  EXPECT_EQ(out.text, "Error getting user home directory: user: unknown userid 7\n");
}

}  // namespace
