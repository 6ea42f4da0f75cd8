// The countdown, end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "e2e/harness.h"

namespace {

TEST(TimerTest, FirstFrameOfOneAndAHalfHours) {
  ScratchHome home;
  RunningTicktrack t = startTicktrack(home, {"-t", "1.5h"});
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 22; }, 5'000));
  std::string first = t.out.substr(0, 22);
  // 999 or 998 ms on an idle machine; a loaded one may take longer to the
  // first frame.
  EXPECT_EQ(first.substr(0, 17), "\r00d 01h 29m 59s ") << first;
  EXPECT_EQ(first.substr(20), "ms") << first;
  EXPECT_GE(std::stoi(first.substr(17, 3)), 900) << first;
  EXPECT_EQ(interrupt(t, SIGINT), 128 + SIGINT);
}

// The end instant of the longest countdowns holds the whole duration, so
// the first frame is the duration less the moment gone, on a machine up for
// any time.
TEST(TimerTest, FirstFrameOfTheLongestDuration) {
  ScratchHome home;
  for (const char* d : {"9223372036854775807ns", "2562047h47m16.854775807s"}) {
    RunningTicktrack t = startTicktrack(home, {"-t", d});
    ASSERT_TRUE(readUntil(
        t, [](const std::string& out) { return out.find('\r', 1) != std::string::npos; }, 5'000))
        << d;
    EXPECT_EQ(interrupt(t, SIGINT), 128 + SIGINT);
    std::string first = t.out.substr(0, t.out.find('\r', 1));
    EXPECT_EQ(first.substr(0, 21), "\r106751d 23h 47m 16s ") << d << ": " << first;
    ASSERT_EQ(first.size(), 26u) << first;
    // 854 or 853 on an idle machine; a loaded one may take longer to the
    // first frame, but nowhere near the machine's uptime.
    int millis = std::stoi(first.substr(21, 3));
    EXPECT_GE(millis, 754) << first;
    EXPECT_LE(millis, 854) << first;
    EXPECT_EQ(first.substr(24), "ms");
  }
}

TEST(TimerTest, EndsByItselfWithoutAFinalFrame) {
  ScratchHome home;
  auto start = std::chrono::steady_clock::now();
  RunResult r = runTicktrack(home, {"-t", "300ms"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(8));
  std::vector<ParsedFrame> frames;
  ASSERT_TRUE(parseFrames(r.out, &frames)) << r.out.substr(r.out.size() - 100);
  ASSERT_FALSE(frames.empty());
  // Frames count down, at most one a millisecond, and none is drawn once
  // less than a millisecond is left. How many arrive depends on the load;
  // the rate is the benchmark's business.
  EXPECT_LT(frames.front().nanos, 300'000'000);
  EXPECT_GE(frames.back().nanos, 1'000'000);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_LE(frames[i].nanos, frames[i - 1].nanos - 1'000'000) << "frame " << i;
}

TEST(TimerTest, NothingLeftEndsAtOnceWithNoOutput) {
  ScratchHome home;
  // -5s has passed its end before the first check; it ends just the same.
  for (const char* d :
       {"0", "+0", "-0", "500us", "999999ns", "-5s", "-1ms", "-9223372036854775808ns"}) {
    RunResult r = runTicktrack(home, {"-t", d});
    EXPECT_EQ(r.status, 0) << d;
    EXPECT_EQ(r.out, "") << d;
  }
}

struct BadDuration {
  std::string text;
  std::string line;
};

TEST(TimerTest, BadDurationsPrintOneLine) {
  const BadDuration cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"10000000h", "time: invalid duration \"10000000h\""},
      {"\u00e9", "time: invalid duration \"\\xc3\\xa9\""},
      {"-x", "time: invalid duration \"-x\""},
  };
  ScratchHome home;
  for (const BadDuration& c : cases) {
    RunResult r = runTicktrack(home, {"-t", c.text});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "Error parsing duration: " + c.line + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A countdown that a signal ends did not run out: it ends as the shell
// reports a process the signal ended, so `ticktrack -t 25m && notify-send
// done` notifies only when the time is up.
TEST(TimerTest, SignalsEndTheCountdownWith128PlusTheSignal) {
  ScratchHome home;
  for (int sig : {SIGINT, SIGTERM}) {
    RunningTicktrack t = startTicktrack(home, {"--timer", "1h"});
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 5'000));
    readFor(t, 50);
    EXPECT_EQ(interrupt(t, sig), 128 + sig);
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(parseFrames(t.out, &frames, true));
  }
}

}  // namespace
