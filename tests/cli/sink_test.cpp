// The real sink, standard output, over descriptors that fail as a full
// disk, a closed descriptor and a reader gone do.
#include "cli/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using namespace cli;

namespace {

// Says text through standardOutput() with standard output on fd (closed
// when fd is -1), then puts standard output back; whether the sink saw a
// failure, and the errno the write left.
bool failsOn(int fd, const std::string& text, int* writeErrno) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
  } else {
    close(STDOUT_FILENO);
  }
  Sink sink = standardOutput();
  errno = 0;
  say(sink, text);
  *writeErrno = errno;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return sink.failed;
}

TEST(StandardOutputTest, FullDiskIsAFailure) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int e = 0;
  EXPECT_TRUE(failsOn(fd, "Usage:\n", &e));
  EXPECT_EQ(e, ENOSPC);
  close(fd);
}

TEST(StandardOutputTest, ClosedDescriptorIsAFailure) {
  int e = 0;
  EXPECT_TRUE(failsOn(-1, "Usage:\n", &e));
  EXPECT_EQ(e, EBADF);
}

// Where SIGPIPE is ignored a reader gone is EPIPE; elsewhere the signal
// ends the process, as is usual (the end-to-end tests see that).
TEST(StandardOutputTest, ReaderGoneWithSigpipeIgnoredIsAFailure) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int e = 0;
  bool failed = failsOn(p[1], "x\n", &e);
  sigaction(SIGPIPE, &old, nullptr);
  close(p[1]);
  EXPECT_TRUE(failed);
  EXPECT_EQ(e, EPIPE);
}

// A message goes out whole, in one write where it fits the pipe.
TEST(StandardOutputTest, MessageIsWrittenWhole) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string text = "Stopwatch 'work' does not exist.\n";
  int e = 0;
  EXPECT_FALSE(failsOn(p[1], text, &e));
  close(p[1]);
  char buffer[256];
  ssize_t n = read(p[0], buffer, sizeof buffer);
  close(p[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), text);
}

}  // namespace
