// The displays across a system suspend and a change of the wall clock,
// simulated by a preloaded shim that makes the clocks jump an hour 300 ms
// into the run: both displays count suspended time and ignore the wall
// clock, while a named stopwatch follows the wall clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>

#include "e2e/harness.h"

namespace {

constexpr long long ms = 1'000'000;
constexpr long long second = 1'000 * ms;
constexpr long long minute = 60 * second;
constexpr long long hour = 60 * minute;

// Durations a frame may show: [lowest, highest].
struct Bounds {
  long long lowest = LLONG_MIN, highest = LLONG_MAX;
  bool holds(long long n) const { return n >= lowest && n <= highest; }
};

std::ostream& operator<<(std::ostream& os, const Bounds& b) {
  return os << "[" << b.lowest << ", " << b.highest << "]";
}

enum class Ending {
  bySigint,  // once a frame within the last bounds is seen, SIGINT ends it
  onItsOwn,  // a countdown that ends by itself, not before its length
};

struct ClockCase {
  const char* what;
  std::vector<std::string> args;
  const char* jump;   // "suspend": the boot clock and the wall clock jump;
                      // "set": only the wall clock does
  bool startedFirst;  // the named stopwatch "work" is started before the run
  Ending ending;
  long long leastRunMs;  // the run takes at least this long
  Bounds first, last;    // of the first and the last frame
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }

class ClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockTest, EndsWithinItsBounds) {
  const ClockCase& c = GetParam();
  ScratchHome home;
  if (c.startedFirst) {
    ASSERT_EQ(runTicktrack(home, {"work"}).out, "");
  }
  RunOptions o;
  o.preload = CLOCK_SHIM_LIBRARY;
  o.env = {std::string("TICKTRACK_CLOCK_JUMP=") + c.jump, "TICKTRACK_CLOCK_JUMP_AFTER_MS=300",
           "TICKTRACK_CLOCK_JUMP_SECONDS=3600"};
  auto start = std::chrono::steady_clock::now();
  const bool countdown = c.args.size() == 2 && c.args[0] == "-t";
  RunningTicktrack t = startTicktrack(home, c.args, o);
  if (c.ending == Ending::bySigint) {
    auto lastSeen = [&](const std::string& out) {
      std::vector<ParsedFrame> frames;
      parseFrames(out, &frames, true);
      for (const ParsedFrame& f : frames)
        if (c.last.holds(f.nanos)) return true;
      return false;
    };
    EXPECT_TRUE(readUntil(t, lastSeen, 5'000)) << t.out.substr(0, 200);
    readFor(t, 50);
    EXPECT_EQ(interrupt(t, SIGINT), countdown ? 128 + SIGINT : 0);
  } else {
    EXPECT_EQ(waitForEnd(t, 8'000), 0);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(c.leastRunMs));

  std::vector<ParsedFrame> frames;
  ASSERT_TRUE(parseFrames(t.out, &frames, c.ending == Ending::bySigint)) << t.out.substr(0, 200);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(c.first.holds(frames.front().nanos)) << frames.front().nanos << " in " << c.first;
  EXPECT_TRUE(c.last.holds(frames.back().nanos)) << frames.back().nanos << " in " << c.last;
  // Count-ups never go back, countdowns never up, whatever the clocks do.
  for (size_t i = 1; i < frames.size(); ++i) {
    const long long step = frames[i].nanos - frames[i - 1].nanos;
    EXPECT_TRUE(countdown ? step <= 0 : step >= 0) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(SuspendAndClockChange, ClockTest,
                         testing::Values(
                             // A suspend counts: the count-up takes the hour in.
                             ClockCase{"suspend_count_up_counts_the_hour",
                                       {},
                                       "suspend",
                                       false,
                                       Ending::bySigint,
                                       0,
                                       {0, hour - 1},
                                       {hour, hour + 10 * second}},
                             // A countdown that ran out while suspended ends right after the
                             // resume, without a negative frame: only frames from before it.
                             ClockCase{"suspend_countdown_past_its_end_ends",
                                       {"-t", "30m"},
                                       "suspend",
                                       false,
                                       Ending::onItsOwn,
                                       300,
                                       {29 * minute, 30 * minute},
                                       {29 * minute, 30 * minute}},
                             ClockCase{"suspend_longer_countdown_shows_the_hour_gone",
                                       {"-t", "2h"},
                                       "suspend",
                                       false,
                                       Ending::bySigint,
                                       0,
                                       {2 * hour - 10 * second, 2 * hour},
                                       {hour - 10 * second, hour - 1}},
                             // A wall clock set an hour ahead changes no display's length.
                             ClockCase{"set_countdown_keeps_its_length",
                                       {"-t", "1.5s"},
                                       "set",
                                       false,
                                       Ending::onItsOwn,
                                       1'500,
                                       {0, 1'500 * ms},
                                       {0, 1'000 * ms - 1}},
                             ClockCase{"set_count_up_ignores_the_wall_clock",
                                       {},
                                       "set",
                                       false,
                                       Ending::bySigint,
                                       0,
                                       {0, hour - 1},
                                       {600 * ms, 10 * second}},
                             // A named stopwatch counts from its recorded wall-clock instant.
                             ClockCase{"set_named_stopwatch_follows_the_wall_clock",
                                       {"work"},
                                       "set",
                                       true,
                                       Ending::bySigint,
                                       0,
                                       {0, hour - 1},
                                       {hour, hour + 10 * second}}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
