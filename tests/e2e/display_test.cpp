// The quick stopwatch: frames on a pipe, ended by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "e2e/tmux.h"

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

// A signal ignored when the display starts stays ignored, as it does for
// other programs: the countdown runs out (status 0, not 128 plus the
// signal) and the signal that is not ignored still ends it.
struct IgnoredSignalCase {
  const char* name;
  std::vector<std::string> args;
  int ignored, sent;
  int status;  // after sent; -1: still running, ended by SIGTERM then
};

void PrintTo(const IgnoredSignalCase& c, std::ostream* os) { *os << c.name; }

class IgnoredSignalTest : public testing::TestWithParam<IgnoredSignalCase> {};

TEST_P(IgnoredSignalTest, StaysIgnored) {
  const IgnoredSignalCase& c = GetParam();
  ScratchHome home;
  RunningTicktrack t =
      startTicktrack(home, c.args, withChildSetup([sig = c.ignored] { signal(sig, SIG_IGN); }));
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 44; }, 5'000));
  ASSERT_EQ(kill(t.pid, c.sent), 0);
  if (c.status >= 0) {
    EXPECT_EQ(waitForEnd(t, 10'000), c.status);
    return;
  }
  // Frames keep coming after the signal.
  const size_t seen = t.out.size();
  EXPECT_TRUE(
      readUntil(t, [seen](const std::string& out) { return out.size() >= seen + 220; }, 5'000));
  EXPECT_EQ(interrupt(t, SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredSignalTest,
    testing::Values(
        IgnoredSignalCase{"countdown_sigint_ignored", {"-t", "1s"}, SIGINT, SIGINT, 0},
        IgnoredSignalCase{"countdown_sigterm_ignored", {"-t", "1s"}, SIGTERM, SIGTERM, 0},
        IgnoredSignalCase{
            "countdown_sigint_ignored_sigterm_sent", {"-t", "1h"}, SIGINT, SIGTERM, 128 + SIGTERM},
        IgnoredSignalCase{"stopwatch_sigint_ignored", {}, SIGINT, SIGINT, -1}),
    [](const auto& test) { return std::string(test.param.name); });

// As a user meets it: a script's background job, which a shell without job
// control starts with SIGINT ignored, is not ended by the user's Ctrl-C.
TEST(BackgroundJobTest, CountdownOfAScriptOutlivesCtrlC) {
  ScratchHome home;
  const std::string pidFile = home.root + "/pid";
  // The shell's standard error goes to /dev/null rather than into the
  // closed pipe: where the shell is of another word size than the program
  // (the i386 suite), the loader warns there that the preloaded library
  // does not fit it, and that write would end the shell with SIGPIPE.
  RunOptions options = withChildSetup([] {
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);
  });
  options.binary = "/bin/sh";
  RunningTicktrack t =
      startTicktrack(home,
                     {"-c", shellQuote(TICKTRACK_BINARY) + " -t 1s & echo $! >" +
                                shellQuote(pidFile) + "; wait $!; echo \" status $?\""},
                     options);
  ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 44; }, 5'000));
  // The shell writes the job's pid as the job starts: wait for the line.
  ASSERT_TRUE(waitUntil([&] { return readFile(pidFile).find('\n') != std::string::npos; }, 5'000));
  const pid_t pid = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(waitForEnd(t, 10'000), 0);
  EXPECT_NE(t.out.find(" status 0\n"), std::string::npos) << t.out;
}

// With SIGPIPE ignored, as some parents leave it, a display whose reader has
// gone (ticktrack | head -c 50) ends instead of writing into a closed pipe
// for ever: a stopwatch with status 0, a countdown, which did not run out,
// with 1.
TEST(GoneReaderTest, ClosedPipeEndsTheDisplay) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-t", "1h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ScratchHome home;
    RunningTicktrack t =
        startTicktrack(home, args, withChildSetup([] { signal(SIGPIPE, SIG_IGN); }));
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 50; }, 5'000));
    t.closeOutput();
    // A countdown that could not run out did not finish.
    EXPECT_EQ(waitForEnd(t, 5'000), args.empty() ? 0 : 1);
  }
}

// A terminal that hung up while SIGHUP is ignored: the writes fail with EIO
// and the display ends.
TEST(GoneReaderTest, HungUpTerminalEndsTheDisplay) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  ScratchHome home;
  Tmux tmux(home);
  const std::string pidFile = home.root + "/pid";
  // The shell that tmux starts reads \$ as $ and \" as ", so the inner one
  // writes its own pid, ignores SIGHUP and becomes ticktrack.
  ASSERT_TRUE(tmux.start(80, "sh -c \"echo \\$\\$ >" + pidFile + "; trap \\\"\\\" HUP; exec " +
                                 terminalEnvironment(home) + " " TICKTRACK_BINARY "\""));
  std::string screen;
  ASSERT_TRUE(
      tmux.waitFor([](const std::string& s) { return s.find("00d 00h 00m") != std::string::npos; },
                   5'000, false, &screen))
      << screen;
  const pid_t pid = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm").rfind("ticktrack", 0), 0u);
  ASSERT_EQ(tmux.run("kill-server"), 0);
  // Not this process's child: it has ended once it is gone or a zombie.
  const bool ended = waitUntil(
      [pid] {
        const char state = processState(pid);
        return state == '\0' || state == 'Z';
      },
      5'000);
  EXPECT_TRUE(ended);
  if (!ended) kill(pid, SIGKILL);
}

}  // namespace
