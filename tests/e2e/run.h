// Running the built ticktrack as a user would, and reading what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/scratch_home.h"

// What a finished run left: the exit status (or 128 + signal) and output.
struct RunResult {
  int status = -1;
  std::string out, err;
};

struct RunOptions {
  std::string tz = "UTC";
  std::string cwd;                // the scratch root when empty
  std::function<void()> inChild;  // runs in the child before exec
  std::string preload;            // more libraries for LD_PRELOAD, ':' between
  std::vector<std::string> env;   // more NAME=VALUE settings
  std::string binary;             // the built ticktrack when empty
};

inline RunOptions inDirectory(std::string cwd) {
  RunOptions o;
  o.cwd = std::move(cwd);
  return o;
}

inline RunOptions withChildSetup(std::function<void()> setup) {
  RunOptions o;
  o.inChild = std::move(setup);
  return o;
}

inline RunOptions inZone(std::string tz) {
  RunOptions o;
  o.tz = std::move(tz);
  return o;
}

// The options with the wall clock the program reads moved seconds ahead
// (the clock shim, preloaded after what o preloads): a run that much later,
// as the ages of files go.
RunOptions withClockAhead(RunOptions o, int seconds);

// Runs ticktrack with args and waits for it to end (10 s at most, then
// it is killed and the test fails on the status).
RunResult runTicktrack(const ScratchHome& home, const std::vector<std::string>& args,
                       const RunOptions& options = {});

// A ticktrack still running, its standard output on a pipe. It owns both:
// when it goes, a child still running is killed and reaped and the pipe
// closed, so a test that fails half-way leaves nothing to the next one.
struct RunningTicktrack {
  pid_t pid = -1;   // -1 once reaped
  int outFd = -1;   // -1 once closed
  std::string out;  // everything read so far

  RunningTicktrack() = default;
  RunningTicktrack(RunningTicktrack&& other) noexcept;
  RunningTicktrack& operator=(RunningTicktrack&& other) noexcept;
  RunningTicktrack(const RunningTicktrack&) = delete;
  RunningTicktrack& operator=(const RunningTicktrack&) = delete;
  ~RunningTicktrack() { end(); }

  // Kills and reaps the child if it is still there; closes the pipe.
  void end();

  // Closes the reading end of the pipe, as a reader that went away would.
  void closeOutput();
};

RunningTicktrack startTicktrack(const ScratchHome& home, const std::vector<std::string>& args,
                                const RunOptions& options = {});

// Reads until pred(out) holds or timeoutMs passes; false on timeout or EOF.
bool readUntil(RunningTicktrack& t, const std::function<bool(const std::string&)>& pred,
               int timeoutMs);

// Reads whatever arrives for ms milliseconds.
void readFor(RunningTicktrack& t, int ms);

// Waits for the process to end on its own (timeoutMs at most, then kills
// it), reading the rest of its output while the pipe is open; returns the
// status as runTicktrack, or -1 when it had to be killed.
int waitForEnd(RunningTicktrack& t, int timeoutMs);

// Polls done every 10 ms until it holds or timeoutMs passes; whether it
// held.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// The state letter of process pid in /proc (R, S, T for stopped, Z for a
// zombie...), or 0 when there is no such process.
char processState(pid_t pid);

// Sends sig and waits for the end.
int interrupt(RunningTicktrack& t, int sig);
