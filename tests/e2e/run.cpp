/*
 * Runs the built ticktrack as a child process in a scratch home and collects what it prints. spawn
 * does the shared work: it builds environment and arguments, makes the pipes and forks.
 * runTicktrack drains both pipes itself and returns a finished result, while startTicktrack hands
 * back a RunningTicktrack, whose out string grows with each readUntil, readFor or waitForEnd. That
 * object owns the pid and the pipe; -1 marks either as given up, so code that reaps or closes one
 * must also reset it.
 */
#include "e2e/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "e2e/faults.h"
#include "support/files.h"

namespace {

// Appends the running test's name to the file TICKTRACK_SHIM_USERS names:
// tests/all checks that each such test fails with a shim that does nothing.
void noteFaultShimUser() {
  const char* users = std::getenv("TICKTRACK_SHIM_USERS");
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (users == nullptr || test == nullptr) return;
  std::ofstream(users, std::ios::app) << test->test_suite_name() << "." << test->name() << "\n";
}

// Built from nothing: of this process's own variables, only the sanitizer settings pass to the
// child.
std::vector<std::string> childEnvironment(const ScratchHome& home, const RunOptions& options) {
  std::vector<std::string> env = sanitizerEnvironment();
  std::vector<std::string> own = {
      "PATH=/usr/bin:/bin",
      // The shim first: its user lookup stands before nss_wrapper's.
      "LD_PRELOAD=" + (options.preload.empty() ? "" : options.preload + ":") + NSS_WRAPPER_LIBRARY,
      "NSS_WRAPPER_PASSWD=" + home.passwdFile,
      "NSS_WRAPPER_GROUP=" + home.groupFile,
      "TZ=" + options.tz,
      "LC_ALL=C",
      // The home directory comes from the user database, never from HOME.
      "HOME=" + home.root + "/not-the-home",
  };
  env.insert(env.end(), own.begin(), own.end());
  // Nothing is merged: a name already set above reaches execve twice.
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// Returns the child's pid, or -1 when a pipe or the fork failed.
pid_t spawn(const ScratchHome& home, const std::vector<std::string>& args,
            const RunOptions& options, int* outFd, int* errFd) {
  // Everything the child needs is built here: between fork and exec it
  // makes no allocation, which could wait forever on a lock that another
  // thread held at the fork.
  std::vector<std::string> env = childEnvironment(home, options);
  // Only the start of the list is compared, so the fault shim must come first in preload;
  // withClockAhead appends and keeps this true.
  if (options.preload.rfind(faultShim(), 0) == 0) noteFaultShimUser();
  std::string cwd = options.cwd.empty() ? home.root : options.cwd;
  std::string binary = options.binary.empty() ? TICKTRACK_BINARY : options.binary;
  // argv and envp point into binary, args and env, which must not change from here to the exec.
  std::vector<char*> argv{binary.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // dup2 clears the close-on-exec flag on the child's copies, and the originals vanish at exec.
  // Without the flag a child started later would hold an earlier one's reading end, and
  // closeOutput would not break that pipe.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Runs after the chdir, so a setup that gives up rights cannot keep the child out of cwd.
    if (options.inChild) options.inChild();
    execve(binary.c_str(), argv.data(), envp.data());
    // Said on standard error, which every test reads apart from the output.
    const char* why = strerror(errno);
    (void)!write(STDERR_FILENO, "exec failed: ", 13);
    (void)!write(STDERR_FILENO, why, strlen(why));
    _exit(127);
  }
  // The reader sees EOF only once no writing end is left, so the parent's copies must go.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  if (errFd) {
    *errFd = err[0];
  } else {
    // With nobody reading, a child that writes to standard error gets SIGPIPE, or EPIPE if it
    // ignores the signal.
    close(err[0]);
  }
  return pid;
}

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // As a shell reports it: SIGKILL, 9, gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

long long millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// Reads what is there on fd within waitMs; false at EOF.
bool readSome(int fd, std::string& into, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or an interrupted poll also counts as still open, so callers must bound their loops
  // by time.
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  // A read error ends the stream just as EOF does.
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

RunOptions withClockAhead(RunOptions o, int seconds) {
  o.preload += (o.preload.empty() ? "" : ":") + std::string(CLOCK_SHIM_LIBRARY);
  o.env.insert(o.env.end(), {"TICKTRACK_CLOCK_JUMP=set", "TICKTRACK_CLOCK_JUMP_AFTER_MS=0",
                             "TICKTRACK_CLOCK_JUMP_SECONDS=" + std::to_string(seconds)});
  return o;
}

RunResult runTicktrack(const ScratchHome& home, const std::vector<std::string>& args,
                       const RunOptions& options) {
  RunResult r;
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(home, args, options, &outFd, &errFd);
  if (pid < 0) return r;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  // Both pipes are drained together: a child blocked on a full one would otherwise never finish
  // the other.
  while ((outOpen || errOpen) && millisSince(start) < 10'000) {
    // poll skips a negative descriptor and leaves its revents 0, so a closed stream is not read
    // again.
    pollfd p[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents) outOpen = readSome(outFd, r.out, 0);
    if (p[1].revents) errOpen = readSome(errFd, r.err, 0);
  }
  // Still open after 10 s: the kill makes the status 137.
  if (outOpen || errOpen) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(outFd);
  close(errFd);
  r.status = statusOf(wstatus);
  return r;
}

RunningTicktrack startTicktrack(const ScratchHome& home, const std::vector<std::string>& args,
                                const RunOptions& options) {
  RunningTicktrack t;
  t.pid = spawn(home, args, options, &t.outFd, nullptr);
  return t;
}

bool readUntil(RunningTicktrack& t, const std::function<bool(const std::string&)>& pred,
               int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  // pred sees everything read since the start, so output already there can satisfy it without a
  // read.
  while (!pred(t.out)) {
    long long left = timeoutMs - millisSince(start);
    if (left <= 0) return false;
    if (!readSome(t.outFd, t.out, static_cast<int>(left))) return pred(t.out);
  }
  return true;
}

// Returns early at EOF.
void readFor(RunningTicktrack& t, int ms) {
  auto start = std::chrono::steady_clock::now();
  for (long long left = ms; left > 0; left = ms - millisSince(start))
    if (!readSome(t.outFd, t.out, static_cast<int>(left))) return;
}

// The source is left with -1 in both, so its destructor kills nothing; a vector of these can grow
// while the children run.
RunningTicktrack::RunningTicktrack(RunningTicktrack&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      outFd(std::exchange(other.outFd, -1)),
      out(std::move(other.out)) {}

RunningTicktrack& RunningTicktrack::operator=(RunningTicktrack&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed before the new one is taken over.
    end();
    pid = std::exchange(other.pid, -1);
    outFd = std::exchange(other.outFd, -1);
    out = std::move(other.out);
  }
  return *this;
}

void RunningTicktrack::end() {
  // The guard matters: kill with -1 would signal every process this account may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (outFd >= 0) {
    close(outFd);
    outFd = -1;
  }
}

void RunningTicktrack::closeOutput() {
  if (outFd >= 0) {
    close(outFd);
    outFd = -1;
  }
}

int waitForEnd(RunningTicktrack& t, int timeoutMs) {
  if (t.pid <= 0) return -1;
  auto start = std::chrono::steady_clock::now();
  // Output is read first, since a child blocked on a full pipe cannot exit; both loops share one
  // deadline.
  bool open = t.outFd >= 0;
  while (open && millisSince(start) < timeoutMs) open = readSome(t.outFd, t.out, 50);
  int wstatus = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(t.pid, &wstatus, WNOHANG)) == 0 && millisSince(start) < timeoutMs)
    usleep(5'000);
  bool ended = reaped == t.pid;
  // Cleared before end(), which would otherwise signal a pid that is already reaped and may be in
  // use again.
  if (ended) t.pid = -1;
  t.end();  // kills and reaps it when it did not end in time
  return ended ? statusOf(wstatus) : -1;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  // done is tried at least once, even with a timeout of 0.
  while (!done()) {
    if (millisSince(start) >= timeoutMs) return false;
    usleep(10'000);
  }
  return true;
}

char processState(pid_t pid) {
  // After the last ')': the command name may hold any character.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // In "4321 (tt) S 1" the last ')' is at 8 and the state at 10; text without a ')' gives 0.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// t must still hold its child, because the pid goes to kill unchecked; a child that outlasts 5 s
// is killed and gives -1.
int interrupt(RunningTicktrack& t, int sig) {
  kill(t.pid, sig);
  return waitForEnd(t, 5'000);
}
