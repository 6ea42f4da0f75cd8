// The displays across a system suspend and a change of the wall clock,
// simulated by a preloaded shim that makes the clocks jump 300 ms into the
// run: both displays count suspended time and ignore the wall clock, while
// a named stopwatch follows the wall clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "e2e/harness.h"

namespace {

constexpr long long second = 1'000'000'000;
constexpr long long hour = 3600 * second;

RunOptions withJump(const std::string& kind) {
  RunOptions o;
  o.preload = CLOCK_SHIM_LIBRARY;
  o.env = {"TICKTRACK_CLOCK_JUMP=" + kind, "TICKTRACK_CLOCK_JUMP_AFTER_MS=300",
           "TICKTRACK_CLOCK_JUMP_SECONDS=3600"};
  return o;
}

// Runs a display until a frame satisfies pred (5 s at most), then a little
// longer, and ends it with SIGINT; returns its frames.
std::vector<ParsedFrame> framesUntil(const ScratchHome& home, const std::vector<std::string>& args,
                                     const RunOptions& options, bool (*pred)(long long)) {
  RunningTicktrack t = startTicktrack(home, args, options);
  auto seen = [&](const std::string& out) {
    std::vector<ParsedFrame> frames;
    parseFrames(out, &frames, true);
    for (const ParsedFrame& f : frames)
      if (pred(f.nanos)) return true;
    return false;
  };
  EXPECT_TRUE(readUntil(t, seen, 5'000)) << t.out.substr(0, 200);
  readFor(t, 50);
  EXPECT_EQ(interrupt(t, SIGINT), 0);
  std::vector<ParsedFrame> frames;
  EXPECT_TRUE(parseFrames(t.out, &frames, true));
  return frames;
}

TEST(SuspendTest, CountUpCountsTheSuspendedHour) {
  ScratchHome home;
  std::vector<ParsedFrame> frames =
      framesUntil(home, {}, withJump("suspend"), [](long long n) { return n >= hour; });
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.front().nanos, hour);
  EXPECT_GE(frames.back().nanos, hour);
  EXPECT_LT(frames.back().nanos, hour + 10 * second);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].nanos, frames[i - 1].nanos);
}

TEST(SuspendTest, CountdownPastItsEndEndsRightAfterTheResume) {
  ScratchHome home;
  auto start = std::chrono::steady_clock::now();
  RunningTicktrack t = startTicktrack(home, {"-t", "30m"}, withJump("suspend"));
  EXPECT_EQ(waitForEnd(t, 8'000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  std::vector<ParsedFrame> frames;
  ASSERT_TRUE(parseFrames(t.out, &frames));
  ASSERT_FALSE(frames.empty());
  // Nothing but the frames from before the suspend: no negative frame.
  EXPECT_GT(frames.back().nanos, 29 * 60 * second);
}

TEST(SuspendTest, LongerCountdownShowsTheHourGone) {
  ScratchHome home;
  std::vector<ParsedFrame> frames =
      framesUntil(home, {"-t", "2h"}, withJump("suspend"), [](long long n) { return n < hour; });
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.front().nanos, 2 * hour - 10 * second);
  EXPECT_LT(frames.back().nanos, hour);
  EXPECT_GT(frames.back().nanos, hour - 10 * second);
}

TEST(ClockChangeTest, CountdownKeepsItsLength) {
  ScratchHome home;
  auto start = std::chrono::steady_clock::now();
  RunningTicktrack t = startTicktrack(home, {"-t", "1.5s"}, withJump("set"));
  EXPECT_EQ(waitForEnd(t, 8'000), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1'500));
  EXPECT_LT(took, std::chrono::seconds(8));
  std::vector<ParsedFrame> frames;
  ASSERT_TRUE(parseFrames(t.out, &frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.front().nanos, 1'500'000'000);
  EXPECT_LT(frames.back().nanos, 1'000'000'000);
}

TEST(ClockChangeTest, CountUpIgnoresTheWallClock) {
  ScratchHome home;
  std::vector<ParsedFrame> frames =
      framesUntil(home, {}, withJump("set"), [](long long n) { return n >= 600'000'000; });
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames.back().nanos, 600'000'000);
  EXPECT_LT(frames.back().nanos, 10 * second);
}

TEST(ClockChangeTest, NamedStopwatchFollowsTheWallClock) {
  ScratchHome home;
  ASSERT_EQ(runTicktrack(home, {"work"}).out, "");
  std::vector<ParsedFrame> frames =
      framesUntil(home, {"work"}, withJump("set"), [](long long n) { return n >= hour; });
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.front().nanos, hour);
  EXPECT_GE(frames.back().nanos, hour);
  EXPECT_LT(frames.back().nanos, hour + 10 * second);
}

}  // namespace
