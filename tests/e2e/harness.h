// Runs the built ticktrack as a user would, with a scratch home directory
// given through the user database (nss_wrapper), never the real one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "store/file_descriptor.h"
#include "store/stopwatches.h"

// A scratch directory holding a home directory and the user-database files
// that point the test's uid at it. Removed, with everything in it, at the end.
struct ScratchHome {
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // Writes the user database: one entry per (uid, home field) pair, the
  // test's own uid first unless told otherwise.
  void setEntries(const std::vector<std::pair<uid_t, std::string>>& entries);

  std::string root;  // the scratch directory
  std::string home;  // root + "/home", the home field by default
  std::string passwdFile, groupFile;

  std::string configDir() const { return home + "/.config"; }
  std::string dataFile() const { return home + "/.config/.stopwatches"; }

  // Creates the configuration directory and writes text as the data file.
  void writeData(const std::string& text) const;

  // A copy of the built binary in the scratch directory, which every uid
  // can enter: the build tree may be in a home only its owner can (root's
  // is 0700). Made on first use.
  std::string binaryCopy();

 private:
  std::string binaryCopy_;
};

// What a finished run left: the exit status (or 128 + signal) and output.
struct RunResult {
  int status = -1;
  std::string out, err;
};

struct RunOptions {
  std::string tz = "UTC";
  std::string cwd;                // the scratch root when empty
  std::function<void()> inChild;  // runs in the child before exec
  std::string preload;            // another library for LD_PRELOAD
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

// A child that runs setUp, reports the byte setUp returns, and then holds
// on to what it made (a lock, a mount namespace) until this goes: then it
// is let go and reaped.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<char()>& setUp);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  char reported() const { return reported_; }  // 0 when it reported nothing

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the child ends when this closes
  char reported_ = 0;
};

// A bind mount of source over target in a mount namespace of its own, held
// by a child that runs join through inNamespace(). Not ok where it cannot
// be made (it needs root, and unshare, which a chroot refuses).
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool ok() const { return holder_.reported() != 0; }
  RunOptions inNamespace() const;
  bool mounted() const;  // target is a mount point in the namespace

 private:
  std::string target_;
  HoldingChild holder_;
};

// The fault shim (fault_shim.c) to preload: the built one, or the one that
// TICKTRACK_FAULT_SHIM names (tests/all swaps in one that does nothing, and
// checks that every test using the shim then fails).
std::string faultShim();

// Options that preload the fault shim with faults, "CALL=ERRNO,...", and
// have it record each fault it injects in home's fault report.
RunOptions withFaults(const ScratchHome& home, const std::string& faults);

// home's fault report: a line "CALL ERRNO PATH" for each injected fault.
std::vector<std::string> firedFaults(const ScratchHome& home);

// Whether the shim injected a fault of call, on a path ending in
// pathSuffix when that is not empty.
bool fired(const ScratchHome& home, const std::string& call, const std::string& pathSuffix = "");

// Options that run ticktrack with its address space limited to bytes, so
// that reading a large file fails as it would on a small machine. The
// sanitizers reserve far more address space than such a limit leaves, so
// in a sanitized build the process runs without it.
RunOptions withAddressSpaceLimit(size_t bytes);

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

// One frame's fields, parsed from "\r%02dd %02dh %02dm %02ds %03dms".
struct ParsedFrame {
  long long nanos = 0;  // the duration it shows, to the millisecond
  size_t length = 0;    // bytes of the frame text
};

// Splits output into frames; false when anything else is in it. A last
// frame cut short by the exit is allowed when allowCut is set.
bool parseFrames(const std::string& out, std::vector<ParsedFrame>* frames, bool allowCut = false);

// home's lock file, made when missing, locked by this process (as another
// command holding its turn) until the result goes; not open when that
// failed.
FileDescriptor holdLock(const ScratchHome& home);

// Writes text over the file at path in place: the same inode, truncated
// first, as an editor that saves in place does. False when it failed.
bool overwriteFile(const std::string& path, const std::string& text);

std::string readFile(const std::string& path);
ino_t inodeOf(const std::string& path);  // 0 when there is no such file
// Sets the file's modification time seconds back from now, as a file a
// crash left before a reboot has; false when it failed.
bool makeOlder(const std::string& path, int seconds);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);

// What .config holds after a command changed the data file: the data file
// and the lock file, which stays.
inline std::vector<std::string> dataFileAndLock() { return {".stopwatches", ".stopwatches.lock"}; }

// A data file of n entries named entry000000 on, as ticktrack writes it.
std::string dataFileText(int n);

// The mapping a data file holds; fails the test when it does not decode.
Stopwatches decodeFile(const std::string& path);

// Ticktrack's own timestamp of now minus ms milliseconds, in UTC.
std::string timestampMillisAgo(long long ms);

// Wall-clock now in nanoseconds since 1970.
long long wallNowNanos();

// The sanitizer settings every ticktrack runs with: those of this process's
// environment, after what a sanitized build needs under a preloaded
// nss_wrapper, so the tests run the same by hand as under ctest.
std::vector<std::string> sanitizerEnvironment();

// An "env -i ..." prefix for a shell command that a terminal (tmux) runs:
// the scratch user database, preload after nss_wrapper when not empty, the
// sanitizers' settings, and more NAME=VALUE settings.
std::string terminalEnvironment(const ScratchHome& home, const std::string& preload = "",
                                const std::vector<std::string>& more = {});

// The usage text, exactly.
extern const char usageText[];
