/*
 * Gives each test a scratch home with its own user database, runs ticktrack in it as a child
 * process and decodes what it printed and saved. Both ways to run go through spawn: runTicktrack
 * collects the two streams until they end, while startTicktrack hands back a live child whose
 * output readUntil, readFor and waitForEnd append to. A pid or descriptor becomes -1 once given
 * up, so ending a child twice does nothing. Faults, limits and mount namespaces reach the child
 * through RunOptions.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "store/json.h"

namespace fs = std::filesystem;

const char usageText[] =
    "Usage:\n"
    "  ticktrack             - Start a quick stopwatch\n"
    "  ticktrack [name]      - Start or view a named stopwatch\n"
    "  ticktrack -t [time]   - Start a quick timer\n"
    "  ticktrack -c [name]   - Remove a named stopwatch\n"
    "  ticktrack -h          - View help menu\n";

ScratchHome::ScratchHome() {
  char pattern[] = "/tmp/ticktrack-e2e-XXXXXX";
  root = mkdtemp(pattern);
  chmod(root.c_str(), 0755);  // a test may run ticktrack as another uid
  home = root + "/home";
  mkdir(home.c_str(), 0755);
  passwdFile = root + "/passwd";
  groupFile = root + "/group";
  writeFile(groupFile, "tt:x:" + std::to_string(getgid()) + ":\nnogroup:x:65534:\n");
  setEntries({{getuid(), home}});
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // A test may have taken rights away; give them back so all can go.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and permissions both follow links, so without the second test a link out of the
    // scratch directory would have its target's rights changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root, ec);
}

// Replaces the whole user database, so a call must name every user still needed. When the test
// runs as uid 1000 and group 1000, that uid with the directory /tmp/h becomes
// "tt1000:x:1000:1000:ticktrack test:/tmp/h:/bin/sh"; another uid gets group 65534.
void ScratchHome::setEntries(const std::vector<std::pair<uid_t, std::string>>& entries) {
  std::string text;
  for (const auto& [uid, dir] : entries)
    text += "tt" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":" +
            std::to_string(uid == getuid() ? getgid() : 65534) + ":ticktrack test:" + dir +
            ":/bin/sh\n";
  writeFile(passwdFile, text);
}

std::vector<std::string> sanitizerEnvironment() {
  // ASan checks that it comes first among the loaded libraries, which a
  // preloaded nss_wrapper breaks; a finding must end the run.
  const std::pair<const char*, const char*> needed[] = {
      {"ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0"},
      {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"},
      {"LSAN_OPTIONS", ""},
  };
  std::vector<std::string> env;
  for (const auto& [name, defaults] : needed) {
    // The tester's own options go after the defaults, where the sanitizers let a later setting
    // win: detect_leaks=0 in ASAN_OPTIONS turns leak checks off. LSAN_OPTIONS has no defaults and
    // is passed on only when it is set to something.
    std::string value = defaults;
    if (const char* own = getenv(name)) value += std::string(value.empty() ? "" : ":") + own;
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::string ScratchHome::binaryCopy() {
  if (binaryCopy_.empty()) {
    std::string dir = root + "/bin";
    mkdir(dir.c_str(), 0755);
    binaryCopy_ = dir + "/ticktrack";
    fs::copy_file(TICKTRACK_BINARY, binaryCopy_);
    chmod(binaryCopy_.c_str(), 0755);
  }
  return binaryCopy_;
}

void ScratchHome::writeData(const std::string& text) const {
  mkdir(configDir().c_str(), 0755);
  writeFile(dataFile(), text);
}

namespace {

// Appends the running test's name to the file TICKTRACK_SHIM_USERS names:
// tests/all checks that each such test fails with a shim that does nothing.
void noteFaultShimUser() {
  const char* users = std::getenv("TICKTRACK_SHIM_USERS");
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (users == nullptr || test == nullptr) return;
  std::ofstream(users, std::ios::app) << test->test_suite_name() << "." << test->name() << "\n";
}

std::vector<std::string> childEnvironment(const ScratchHome& home, const RunOptions& options) {
  std::vector<std::string> env = sanitizerEnvironment();
  std::vector<std::string> own = {
      "PATH=/usr/bin:/bin",
      std::string("LD_PRELOAD=" NSS_WRAPPER_LIBRARY) +
          (options.preload.empty() ? "" : ":" + options.preload),
      "NSS_WRAPPER_PASSWD=" + home.passwdFile,
      "NSS_WRAPPER_GROUP=" + home.groupFile,
      "TZ=" + options.tz,
      "LC_ALL=C",
      // The home directory comes from the user database, never from HOME.
      "HOME=" + home.root + "/not-the-home",
  };
  env.insert(env.end(), own.begin(), own.end());
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

pid_t spawn(const ScratchHome& home, const std::vector<std::string>& args,
            const RunOptions& options, int* outFd, int* errFd) {
  // Everything the child needs is built here: between fork and exec it
  // makes no allocation, which could wait forever on a lock that another
  // thread held at the fork.
  std::vector<std::string> env = childEnvironment(home, options);
  if (options.preload == faultShim()) noteFaultShimUser();
  std::string cwd = options.cwd.empty() ? home.root : options.cwd;
  std::string binary = options.binary.empty() ? TICKTRACK_BINARY : options.binary;
  // argv and envp point into binary, args and env, so these strings must stay unchanged until the
  // exec.
  std::vector<char*> argv{binary.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps other children from inheriting a write end, which would hold back the end
  // of file; the copies dup2 makes lack the flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Runs last before the exec and in the child alone, so a limit or namespace set here leaves
    // the test process as it was.
    if (options.inChild) options.inChild();
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent kept a write end open, reading would never reach the end of file.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  if (errFd) {
    *errFd = err[0];
  } else {
    close(err[0]);
  }
  return pid;
}

// As a shell reports it: a child killed by SIGKILL, signal 9, gives 137.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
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
  // True means not at the end, rather than that bytes came: a timeout or an interrupted poll gives
  // it too.
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string faultShim() {
  const char* swapped = std::getenv("TICKTRACK_FAULT_SHIM");
  return swapped != nullptr && *swapped != '\0' ? swapped : FAULT_SHIM_LIBRARY;
}

std::string faultReport(const ScratchHome& home) { return home.root + "/fault-report"; }

RunOptions withFaults(const ScratchHome& home, const std::string& faults) {
  RunOptions o;
  o.preload = faultShim();
  o.env = {"TICKTRACK_FAULT=" + faults, "TICKTRACK_FAULT_REPORT=" + faultReport(home)};
  return o;
}

std::vector<std::string> firedFaults(const ScratchHome& home) {
  std::vector<std::string> lines;
  std::istringstream in(fileExists(faultReport(home)) ? readFile(faultReport(home)) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool fired(const ScratchHome& home, const std::string& call, const std::string& pathSuffix) {
  for (const std::string& line : firedFaults(home)) {
    if (line.compare(0, call.size() + 1, call + " ") != 0) continue;
    if (pathSuffix.empty() ||
        (line.size() >= pathSuffix.size() &&
         line.compare(line.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0))
      return true;
  }
  return false;
}

RunOptions withAddressSpaceLimit(size_t bytes) {
#ifdef TICKTRACK_SANITIZED
  (void)bytes;
  return {};
#else
  return withChildSetup([bytes] {
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  });
#endif
}

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts from now, not from the file's own time: two calls with 60 leave it 60 seconds old. The
// access time stays, and a symbolic link is changed itself rather than its target.
bool makeOlder(const std::string& path, int seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= seconds;
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

RunResult runTicktrack(const ScratchHome& home, const std::vector<std::string>& args,
                       const RunOptions& options) {
  RunResult r;
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(home, args, options, &outFd, &errFd);
  if (pid < 0) return r;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  // Both streams are read as they fill, since a child blocked on a full pipe that nobody reads
  // would never end.
  while ((outOpen || errOpen) && millisSince(start) < 10'000) {
    // poll skips a descriptor of -1, so a stream at its end no longer wakes the loop.
    pollfd p[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents) outOpen = readSome(outFd, r.out, 0);
    if (p[1].revents) errOpen = readSome(errFd, r.err, 0);
  }
  // A stream still open here means time ran out; without the kill the wait below could block for
  // good.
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

// pred sees all output since the start, so text read by an earlier call can satisfy it at once. At
// the end of file it is asked a last time.
bool readUntil(RunningTicktrack& t, const std::function<bool(const std::string&)>& pred,
               int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  while (!pred(t.out)) {
    long long left = timeoutMs - millisSince(start);
    if (left <= 0) return false;
    if (!readSome(t.outFd, t.out, static_cast<int>(left))) return pred(t.out);
  }
  return true;
}

void readFor(RunningTicktrack& t, int ms) {
  auto start = std::chrono::steady_clock::now();
  for (long long left = ms; left > 0; left = ms - millisSince(start))
    if (!readSome(t.outFd, t.out, static_cast<int>(left))) return;
}

// Leaves other with -1 in both, so its end() neither kills the child nor closes the descriptor now
// owned here.
RunningTicktrack::RunningTicktrack(RunningTicktrack&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      outFd(std::exchange(other.outFd, -1)),
      out(std::move(other.out)) {}

RunningTicktrack& RunningTicktrack::operator=(RunningTicktrack&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first, or nothing would refer to it any more.
    end();
    pid = std::exchange(other.pid, -1);
    outFd = std::exchange(other.outFd, -1);
    out = std::move(other.out);
  }
  return *this;
}

void RunningTicktrack::end() {
  if (pid > 0) {
    // SIGKILL ends a stopped child too, so the wait does not hang on one that a stop fault has
    // halted.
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

// Drains the output first, as the child may need room in the pipe to finish, then polls for its
// exit within the same deadline. Gives -1 on a timeout, and when the child was reaped before.
int waitForEnd(RunningTicktrack& t, int timeoutMs) {
  if (t.pid <= 0) return -1;
  auto start = std::chrono::steady_clock::now();
  bool open = t.outFd >= 0;
  while (open && millisSince(start) < timeoutMs) open = readSome(t.outFd, t.out, 50);
  int wstatus = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(t.pid, &wstatus, WNOHANG)) == 0 && millisSince(start) < timeoutMs)
    usleep(5'000);
  bool ended = reaped == t.pid;
  // Cleared before end(), which would otherwise signal a pid that is already reaped and may belong
  // to another process.
  if (ended) t.pid = -1;
  t.end();  // kills and reaps it when it did not end in time
  return ended ? statusOf(wstatus) : -1;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (millisSince(start) >= timeoutMs) return false;
    usleep(10'000);
  }
  return true;
}

char processState(pid_t pid) {
  // After the last ')': the command name may hold any character.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // In "42 (tick) T 1" the last ')' is at 8 and the state at 10, here 'T' for stopped. A process
  // that is gone reads as empty text and gives '\0'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

int interrupt(RunningTicktrack& t, int sig) {
  kill(t.pid, sig);
  return waitForEnd(t, 5'000);
}

namespace {

// A field of the frame: "%02d" or "%03d" of a value that may be negative,
// the minus sign counting toward the width.
std::string field(int width) {
  // field(2) takes "07", "123", "-05" and "-5", but not "5".
  return "(-?[0-9]{" + std::to_string(width) + ",}|-[0-9]{" + std::to_string(width - 1) + "})";
}

const std::regex& framePattern() {
  static const std::regex frame("\r" + field(2) + "d " + field(2) + "h " + field(2) + "m " +
                                field(2) + "s " + field(3) + "ms");
  return frame;
}

// Whether text is the start of a frame, as an exit may cut one short.
bool startsAFrame(const std::string& text) {
  // Each part is optional only together with all that follows it: "\r00d 01" matches and "\r00d01"
  // does not. The number of digits is not checked.
  static const std::regex cut(
      "\r(-?[0-9]*(d( (-?[0-9]*(h( (-?[0-9]*(m( (-?[0-9]*(s( "
      "(-?[0-9]*(m)?)?)?)?)?)?)?)?)?)?)?)?)?)?");
  return std::regex_match(text, cut);
}

}  // namespace

bool parseFrames(const std::string& out, std::vector<ParsedFrame>* frames, bool allowCut) {
  // Nanoseconds in a day, hour, minute, second and millisecond, in the order of the pattern's
  // fields: "\r00d 01h 02m 03s 004ms" adds up to 3,723,004,000,000.
  static const long long units[] = {86'400'000'000'000LL, 3'600'000'000'000LL, 60'000'000'000LL,
                                    1'000'000'000LL, 1'000'000LL};
  for (auto at = out.begin(); at != out.end();) {
    std::smatch m;
    // The match must begin exactly at the current position; a plain search would skip over stray
    // text. Frames found before a failure stay in the vector.
    if (!std::regex_search(at, out.end(), m, framePattern(),
                           std::regex_constants::match_continuous))
      return allowCut && startsAFrame(std::string(at, out.end()));
    long long total = 0;
    for (size_t f = 0; f < 5; ++f) total += std::stoll(m[f + 1].str()) * units[f];
    frames->push_back({total, static_cast<size_t>(m.length(0))});
    at += m.length(0);
  }
  return true;
}

HoldingChild::HoldingChild(const std::function<char()>& setUp) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    char byte = setUp();
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // Closed so that the read below ends, rather than waits, when the child dies before it reports.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  if (pid_ < 0 || read(ready[0], &reported_, 1) != 1) reported_ = 0;
  close(ready[0]);
}

HoldingChild::~HoldingChild() {
  // Has to come before the wait, which would never return with the child still reading from the
  // open pipe.
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

BindMount::BindMount(const std::string& source, const std::string& target)
    : target_(target), holder_([&]() -> char {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
      }) {}

RunOptions BindMount::inNamespace() const {
  // Built here and copied into the lambda, since that runs between fork and exec. The holder has
  // to be alive when the run starts.
  std::string path = "/proc/" + std::to_string(holder_.pid()) + "/ns/mnt";
  return withChildSetup([path] {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(125);
  });
}

bool BindMount::mounted() const {
  std::string info = readFile("/proc/" + std::to_string(holder_.pid()) + "/mountinfo");
  // The spaces around it make the match a whole field, so /a/b is not found in /a/bc.
  return info.find(" " + target_ + " ") != std::string::npos;
}

// Gives the words to put before a command. Nothing is quoted, so a value must hold no space.
std::string terminalEnvironment(const ScratchHome& home, const std::string& preload,
                                const std::vector<std::string>& more) {
  std::string env = "env -i PATH=/usr/bin:/bin TERM=screen TZ=UTC LD_PRELOAD=" NSS_WRAPPER_LIBRARY;
  if (!preload.empty()) env += ":" + preload;
  env += " NSS_WRAPPER_PASSWD=" + home.passwdFile + " NSS_WRAPPER_GROUP=" + home.groupFile;
  for (const std::string& e : sanitizerEnvironment()) env += " " + e;
  for (const std::string& e : more) env += " " + e;
  return env;
}

// A missing file reads as empty, so use fileExists to tell them apart. Reading to the end rather
// than by size suits /proc, whose files report size 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FileDescriptor holdLock(const ScratchHome& home) {
  FileDescriptor fd(open((home.dataFile() + ".lock").c_str(), O_RDONLY | O_CREAT, 0600));
  if (!fd.isOpen() || flock(fd.get(), LOCK_EX) != 0) return FileDescriptor();
  return fd;
}

// Keeps the inode and so the hard links, and does not create a missing file; a short write counts
// as failure.
bool overwriteFile(const std::string& path, const std::string& text) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_TRUNC));
  return fd.isOpen() &&
         write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Up to a million entries all have lines of one length, save the last, which has no comma; n = 0
// gives "{\n}".
std::string dataFileText(int n) {
  std::string text = "{\n";
  for (int i = 0; i < n; ++i) {
    char line[80];
    snprintf(line, sizeof line, "  \"entry%06d\": \"2024-09-27T15:22:11.5+02:00\"%s\n", i,
             i + 1 < n ? "," : "");
    text += line;
  }
  return text + "}";
}

Stopwatches decodeFile(const std::string& path) {
  Result<Stopwatches> d = decodeStopwatches(readFile(path));
  EXPECT_EQ(d.error, "") << path;
  return d.value;
}

long long wallNowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

std::string timestampMillisAgo(long long ms) {
  long long t = wallNowNanos() / 1'000'000 - ms;
  // Rounds down before 1970 too, so the milliseconds stay 0 to 999: t = -1 gives second -1 and 999
  // ms, where plain division would give 0 and -1.
  time_t seconds = static_cast<time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
  int millis = static_cast<int>(t - static_cast<long long>(seconds) * 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}
