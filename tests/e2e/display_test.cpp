// The quick stopwatch: frames on a pipe, ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/harness.h"

namespace {

class QuickStopwatchTest : public testing::TestWithParam<int> {};

TEST_P(QuickStopwatchTest, DrawsFramesUntilTheSignal) {
  ScratchHome home;
  RunningTicktrack t = startTicktrack(home, {});
  ASSERT_GT(t.pid, 0);
  // The first frame comes at once and shows next to nothing.
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 22; }, 5'000));
  std::vector<ParsedFrame> first;
  ASSERT_TRUE(parseFrames(t.out.substr(0, 22), &first)) << t.out;
  EXPECT_LT(first.at(0).nanos, 1'000'000'000);

  readFor(t, 300);
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 44; }, 5'000));
  EXPECT_EQ(interrupt(t, GetParam()), 0);

  std::vector<ParsedFrame> frames;
  ASSERT_TRUE(parseFrames(t.out, &frames, true)) << t.out;
  // Each frame at least 10 ms after the one before: the sleep between them
  // is 10 ms, and a loaded machine only makes it longer.
  EXPECT_GE(frames.size(), 2u);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].nanos, frames[i - 1].nanos + 10'000'000) << "frame " << i;
  EXPECT_FALSE(fileExists(home.dataFile()));
}

INSTANTIATE_TEST_SUITE_P(Signals, QuickStopwatchTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) {
                           return test.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(QuickStopwatchTest, SignalsInQuickSuccessionStillEndWithZero) {
  ScratchHome home;
  for (int round = 0; round < 5; ++round) {
    RunningTicktrack t = startTicktrack(home, {});
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 5'000));
    for (int k = 0; k < 20; ++k) kill(t.pid, k % 2 ? SIGINT : SIGTERM);
    EXPECT_EQ(waitForEnd(t, 5'000), 0);
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(parseFrames(t.out, &frames, true)) << t.out;
  }
}

TEST(QuickStopwatchTest, OtherSignalsKeepTheirDefault) {
  ScratchHome home;
  RunningTicktrack t = startTicktrack(home, {});
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 5'000));
  EXPECT_EQ(interrupt(t, SIGHUP), 128 + SIGHUP);
}

}  // namespace
