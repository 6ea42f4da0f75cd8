// The quick stopwatch: frames on a pipe, ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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

// Waits up to timeoutMs for pid, a child, to end; its status as the
// harness gives it, or -1 (after killing it) when it did not end.
int endedWithin(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid)
      return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// With SIGPIPE ignored, as some parents leave it, a display whose reader has
// gone (ticktrack | head -c 50) ends with status 0 instead of writing into
// a closed pipe for ever.
TEST(GoneReaderTest, ClosedPipeEndsTheDisplay) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-t", "1h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ScratchHome home;
    RunningTicktrack t =
        startTicktrack(home, args, withChildSetup([] { signal(SIGPIPE, SIG_IGN); }));
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return out.size() >= 50; }, 5'000));
    close(t.outFd);
    t.outFd = -1;
    EXPECT_EQ(endedWithin(t.pid, 5'000), 0);
    t.pid = -1;  // reaped
  }
}

// A terminal that hung up while SIGHUP is ignored: the writes fail with EIO
// and the display ends.
TEST(GoneReaderTest, HungUpTerminalEndsTheDisplay) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  ScratchHome home;
  const std::string socket = home.root + "/tmux.sock", pidFile = home.root + "/pid";
  const std::string command = "sh -c 'echo $$ >" + pidFile + "; trap \"\" HUP; exec " +
                              terminalEnvironment(home) + " " TICKTRACK_BINARY "'";
  ASSERT_EQ(system(("tmux -S " + socket + " -f /dev/null new-session -d -s t -x 80 -y 10 \"" +
                    command + "\"")
                       .c_str()),
            0);
  pid_t pid = 0;
  for (int waited = 0; waited < 5'000 && pid == 0; waited += 50) {
    usleep(50'000);
    pid = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  }
  ASSERT_GT(pid, 0);
  usleep(300'000);
  ASSERT_EQ(system(("tmux -S " + socket + " kill-server").c_str()), 0);
  // Not this process's child: it has ended once it is gone or a zombie.
  auto running = [pid] {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  bool ended = false;
  for (int waited = 0; waited < 5'000 && !ended; waited += 20) {
    ended = !running();
    if (!ended) usleep(20'000);
  }
  EXPECT_TRUE(ended);
  if (!ended) kill(pid, SIGKILL);
}

}  // namespace
