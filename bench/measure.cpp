// Whole-process benchmark: ticktrack against its C baselines, run side by
// side (A B A B ...), with a scratch home directory given through
// nss_wrapper so no real user's data is touched. Prints a table and writes
// the same figures to the results file.
//
// usage: measure TICKTRACK BIN_DIR NSS_WRAPPER_LIB RESULTS_MD [--quick|--drawing]

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts two programs in turn as child processes, times them from outside and reduces the samples
// to rows of medians and ratios. The measure functions hand closures to pair, which gets its
// samples through runProcess; finished rows gather in one shared vector that table formats at the
// end. setUp has to come first, because it fills the scratch paths and the environment the
// children get, and chooseCpus before the first spawn, or nothing is pinned. The drawing
// measurement has to precede the memory one, which takes its peak figure. The exit status is 0
// only when every row met its target.
extern char** environ;

namespace {

std::string ticktrack, binDir, nssWrapper, resultsPath;
std::string root, home, dataFile;
std::vector<std::string> childEnv;

// Monotonic, so setting the system clock during a run cannot stretch a span or turn it negative.
double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Truncates, so a call resets the file to known content. The stream closes on return, which hands
// the bytes to the kernel before a child is spawned. An existing symbolic link at the path is
// written through, not replaced.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void setUp() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/ticktrack-bench-XXXXXX";
  root = mkdtemp(pattern);
  home = root + "/home";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/.config").c_str(), 0755);
  dataFile = home + "/.config/.stopwatches";
  // Ties the real user id to the scratch home: a child that looks up getuid() in the user database
  // lands in root/home.
  writeFile(root + "/passwd", "bench:x:" + std::to_string(getuid()) + ":" +
                                  std::to_string(getgid()) + ":bench:" + home + ":/bin/sh\n");
  writeFile(root + "/group", "bench:x:" + std::to_string(getgid()) + ":\n");
  // This is the whole environment of a child. Nothing is inherited, so the caller's own locale or
  // time zone cannot affect the figures.
  childEnv = {"PATH=/usr/bin:/bin",
              "LD_PRELOAD=" + nssWrapper,
              "NSS_WRAPPER_PASSWD=" + root + "/passwd",
              "NSS_WRAPPER_GROUP=" + root + "/group",
              "TZ=UTC",
              "LC_ALL=C"};
}

// A data file of n entries, as ticktrack writes it.
std::string dataText(int n) {
  if (n == 0) return "{}";
  std::string text = "{\n";
  char line[96];
  for (int i = 0; i < n; ++i) {
    // Seven padded digits make name order equal number order: entry0000002 sorts before
    // entry0000010. A full line takes 57 characters, well within the buffer. The last entry gets
    // no comma.
    snprintf(line, sizeof line, "  \"entry%07d\": \"2024-09-27T17:22:11.123456789+02:00\"%s\n", i,
             i + 1 < n ? "," : "");
    text += line;
  }
  return text + "}";
}

// The peak resident set of the process's current program. (wait4's
// ru_maxrss cannot serve: it also counts the spawning process's memory,
// which the child shared until its exec.)
long peakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // rfind with position 0 tests only for a prefix. The 6 skips the label, and atol passes over the
  // blanks and stops at the unit, so "VmHWM:   1234 kB" gives 1234.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// -1 means not pinned. After chooseCpus either both are set or both are -1.
int ownCpu = -1, childCpu = -1;

// Picks two CPUs this process may run on; with fewer, nothing is pinned.
void chooseCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  // The first allowed CPU goes to this process and the second to the children: an allowed set of
  // 2, 5 and 7 gives 2 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && childCpu < 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (ownCpu < 0)
      ownCpu = cpu;
    else
      childCpu = cpu;
  }
  // With a single allowed CPU the first choice is undone, so pinTo does nothing for either side.
  if (childCpu < 0) ownCpu = -1;
}

void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Process id 0 means the calling thread. Children and threads it creates afterwards inherit the
  // mask, which is how the child gets its CPU.
  sched_setaffinity(0, sizeof set, &set);
}

// Time the process has run on a CPU, from the scheduler.
double secondsOnCpu(pid_t pid) {
  // The first field is the time on a CPU in nanoseconds: 2500000 gives 0.0025 s. If the file
  // cannot be read, the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long nanos = 0;
  in >> nanos;
  return static_cast<double>(nanos) / 1e9;
}

// Selects what the child's standard output is connected to, and with the pipe variant also when it
// is stopped: on its first byte of output.
enum class Output { devNull, firstByteThenInterrupt, pseudoTerminal };

struct Sample {
  double wall = 0;     // seconds from spawn to reaped; for timed runs, the
                       // span over which onCpu was counted
  double cpu = 0;      // user + system seconds of the child (rusage)
  double onCpu = 0;    // for timed runs, seconds on a CPU past start-up:
                       // the scheduler's exact count, where rusage samples
                       // in clock ticks
  long peakRssKb = 0;  // VmHWM just before the signal, for timed runs
  // Stays -1 when the child could not be started; otherwise the exit code, or 128 plus the signal
  // that ended it.
  int status = -1;
};

// Runs argv to its end, or for runFor seconds and then SIGINT.
Sample runProcess(const std::vector<std::string>& argv, Output output, double runFor = 0) {
  // target becomes the child's standard output; reader is this process's end of it and stays -1
  // for /dev/null.
  int target = -1, reader = -1;
  if (output == Output::devNull) {
    // Close-on-exec is set on each descriptor opened here. The copy that dup2 puts on standard
    // output does not carry the flag, so the child keeps that one and loses the rest.
    target = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (output == Output::firstByteThenInterrupt) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    reader = p[0];
    target = p[1];
  } else {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The other
    // side can be opened only after unlockpt.
    reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(reader);
    unlockpt(reader);
    target = open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, target, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args, envp;
  // The vectors hold bare pointers into argv and childEnv, so those strings must stay unchanged
  // until the spawn returns. Both lists need the closing null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : childEnv) envp.push_back(e.data());
  envp.push_back(nullptr);

  Sample s;
  // Taken before pinning and spawning, so the wall time of an untimed run includes both, equally
  // for the two programs compared.
  double start = now();
  pid_t pid = -1;
  // The child runs on a CPU of its own, the same one for ticktrack and its
  // baseline, so that neither shares its core with this process's reader.
  pinTo(childCpu);
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The child already has its mask, so this process can move back. The drain thread, created
  // later, inherits this CPU.
  pinTo(ownCpu);
  posix_spawn_file_actions_destroy(&actions);
  // The child must hold the only open copy. If this one stayed open, reads from the terminal would
  // not end after the child exits, and joining the drain thread would hang.
  close(target);
  if (rc != 0) {
    if (reader >= 0) close(reader);
    return s;
  }
  std::thread drain;
  if (output == Output::firstByteThenInterrupt) {
    pollfd p{reader, POLLIN, 0};
    char c;
    // poll limits the wait for the first output to five seconds. The wall time then covers
    // start-up, the first write and the reaction to SIGINT.
    if (poll(&p, 1, 5000) > 0 && read(reader, &c, 1) == 1) kill(pid, SIGINT);
  } else if (output == Output::pseudoTerminal) {
    // A terminal's buffer is finite, so without a reader the child would soon block in write and
    // its drawing cost would look too low. The loop ends when read fails or returns 0, after the
    // child's side is closed.
    drain = std::thread([reader] {
      char buf[65536];
      while (read(reader, buf, sizeof buf) > 0) {
      }
    });
  }
  if (runFor > 0) {
    // Past start-up, the steady cost of drawing: CPU and wall time between
    // two readings.
    const double settle = std::min(0.5, runFor / 4);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    double cpu0 = secondsOnCpu(pid), wall0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(runFor - settle));
    // Must be read before the signal: once the process has exited, its status no longer lists
    // memory figures.
    s.peakRssKb = peakRssKb(pid);
    s.onCpu = secondsOnCpu(pid) - cpu0;
    s.wall = now() - wall0;
    kill(pid, SIGINT);
  }
  int status = 0;
  rusage ru{};
  // Reaps this child and returns its own resource usage, not a sum over all the children so far.
  wait4(pid, &status, 0, &ru);
  // Timed runs keep the window measured above, because onCpu is divided by it.
  if (runFor <= 0) s.wall = now() - start;
  // Joining comes after the reaping, since the child's exit is what ends the thread's reads, and
  // before closing reader, which the thread still uses until then.
  if (drain.joinable()) drain.join();
  if (reader >= 0) close(reader);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  s.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  // A child killed by SIGINT, signal 2, gives 130; one that handles it and exits normally gives
  // its own code.
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string what, unit;
  double a = 0, b = 0, ratio = 0;
  std::string target;
  // Starts as true, so a row that is only shown and never judged cannot fail the run.
  bool met = true;
};

std::vector<Row> rows;

// Runs a and b alternately n times; returns the medians of metric(sample)
// and the median of the pairwise ratios a / b.
Row pair(const std::string& what, const std::string& unit, int n, const std::function<Sample()>& a,
         const std::function<Sample()>& b, const std::function<double(const Sample&)>& metric) {
  // The ratio is taken within each pair, so slow drift of the machine hits both sides alike. It
  // can differ from the ratio of the medians: pairs 10/5, 12/10 and 30/10 give 2, while the
  // medians 12 and 10 would give 1.2.
  std::vector<double> as, bs, ratios;
  for (int i = 0; i < n; ++i) {
    // The declarations are evaluated in order, so a's run is over before b's starts.
    double x = metric(a()), y = metric(b());
    as.push_back(x);
    bs.push_back(y);
    // A baseline of zero gives no ratio, but its sample still counts in the median of b.
    if (y > 0) ratios.push_back(x / y);
  }
  std::string each;
  // Cuts, not rounds, to five characters: 1.034567 prints as 1.034.
  for (double x : ratios) each += " " + std::to_string(x).substr(0, 5);
  fprintf(stderr, "    %s ratios:%s\n", what.c_str(), each.c_str());
  Row r{what, unit, median(as), median(bs), median(ratios), "", true};
  return r;
}

// The bound is inclusive and compared with the unrounded ratio: with a limit of 1.1, shown as
// 1.10x, a ratio of 1.104 fails.
void addRatioRow(Row r, double maxRatio) {
  char t[32];
  snprintf(t, sizeof t, "<= %.2fx", maxRatio);
  r.target = t;
  r.met = r.ratio <= maxRatio;
  rows.push_back(r);
  fprintf(stderr, "  %s: %.4g vs %.4g %s, ratio %.3f\n", r.what.c_str(), r.a, r.b, r.unit.c_str(),
          r.ratio);
}

std::string base(const char* name) { return binDir + "/" + name; }

double wallMs(const Sample& s) { return s.wall * 1e3; }

void measureStartUp(int n) {
  addRatioRow(pair(
                  "ticktrack -h (start-up)", "ms", n,
                  [] { return runProcess({ticktrack, "-h"}, Output::devNull); },
                  [] { return runProcess({base("base_help")}, Output::devNull); }, wallMs),
              1.1);
}

void measureNamedStart(int n) {
  const std::string ten = dataText(10);
  addRatioRow(pair(
                  "named start, 10 entries", "ms", n,
                  [&] {
                    // A start adds an entry, so the file is reset before each run; otherwise the
                    // second run would meet a file that already holds "new". The reset falls
                    // outside the timed span.
                    writeFile(dataFile, ten);
                    return runProcess({ticktrack, "new"}, Output::devNull);
                  },
                  [&] {
                    writeFile(dataFile, ten);
                    return runProcess({base("base_store"), "start", "new"}, Output::devNull);
                  },
                  wallMs),
              1.2);
}

// A named start where the data file is a symbolic link into a dotfiles
// directory (replaced there) and where it has a second hard link (written
// in place after its side file), each beside the plain file's baseline.
void measureLinkedStarts(int n) {
  const std::string ten = dataText(10);
  const std::string target = root + "/dotfiles/stopwatches", other = root + "/other";
  mkdir((root + "/dotfiles").c_str(), 0755);
  struct Case {
    const char* what;
    // Rebuilds the link before each ticktrack run, since the run before it may have changed what
    // lies at the path. It is called before runProcess, so it is not timed.
    std::function<void()> lay;
  } cases[] = {
      {"named start over a symbolic link, 10 entries",
       [&] {
         // Removes the link itself, not its target; symlink fails if the name still exists.
         unlink(dataFile.c_str());
         writeFile(target, ten);
         if (symlink(target.c_str(), dataFile.c_str()) != 0) perror("symlink");
       }},
      {"named start over a hard link (side file), 10 entries",
       [&] {
         // Both names must go first: link fails if the second exists, and writing to a file that
         // is still shared would change it under both names.
         unlink(dataFile.c_str());
         unlink(other.c_str());
         writeFile(dataFile, ten);
         if (link(dataFile.c_str(), other.c_str()) != 0) perror("link");
       }},
  };
  for (const Case& c : cases) {
    Row r = pair(
        c.what, "ms", n,
        [&] {
          c.lay();
          return runProcess({ticktrack, "new"}, Output::devNull);
        },
        [&] {
          // Without this, writeFile would go through the link left by the ticktrack run, and the
          // baseline would not see a plain file.
          unlink(dataFile.c_str());
          writeFile(dataFile, ten);
          return runProcess({base("base_store"), "start", "new"}, Output::devNull);
        },
        wallMs);
    r.target = "(shown)";
    rows.push_back(r);
  }
  // Later measurements write to this same path and need to find a plain file there.
  unlink(dataFile.c_str());
  unlink(other.c_str());
}

void measureView(int n) {
  // Offset 5 is just past the opening brace, newline, two spaces and quote, and 12 is the length
  // of "entry0000000", so the first entry is renamed to "work".
  writeFile(dataFile, dataText(10).replace(5, 12, "work"));
  Row r = pair(
      "view, interrupted at its first frame", "ms", n,
      [] { return runProcess({ticktrack, "work"}, Output::firstByteThenInterrupt); },
      [] { return runProcess({base("base_store"), "view"}, Output::firstByteThenInterrupt); },
      wallMs);
  r.target = "(shown)";
  rows.push_back(r);
}

void measureDrawing(int n, double seconds, long* countUpRssKb) {
  struct Case {
    const char* what;
    std::vector<std::string> a, b;
    Output out;
  };
  // 1h and 3600 s are the same span and far longer than a run, so SIGINT ends a countdown, not its
  // expiry.
  const Case cases[] = {
      {"count-up CPU, /dev/null", {ticktrack}, {base("base_draw"), "up"}, Output::devNull},
      {"count-up CPU, terminal", {ticktrack}, {base("base_draw"), "up"}, Output::pseudoTerminal},
      {"countdown CPU, /dev/null",
       {ticktrack, "-t", "1h"},
       {base("base_draw"), "down", "3600"},
       Output::devNull},
      {"countdown CPU, terminal",
       {ticktrack, "-t", "1h"},
       {base("base_draw"), "down", "3600"},
       Output::pseudoTerminal},
  };
  for (const Case& c : cases) {
    // The metric is CPU milliseconds per second of running: 0.005 s on a CPU within a window of
    // 2.5 s gives 2.
    Row r = pair(
        c.what, "ms CPU/s", n,
        [&] {
          Sample s = runProcess(c.a, c.out, seconds);
          // Only the count-up cases have a command of one word. Their highest peak is kept for
          // measureMemory.
          if (c.a.size() == 1) *countUpRssKb = std::max(*countUpRssKb, s.peakRssKb);
          return s;
        },
        [&] { return runProcess(c.b, c.out, seconds); },
        [](const Sample& s) { return s.onCpu / s.wall * 1e3; });
    addRatioRow(r, 1.1);
  }
}

void measureMemory(long countUpRssKb) {
  std::vector<double> helpRss;
  // --hold keeps the baseline alive after its output, so its peak can still be read at the end of
  // the 0.2 s run.
  for (int i = 0; i < 5; ++i)
    helpRss.push_back(static_cast<double>(
        runProcess({base("base_help"), "--hold"}, Output::devNull, 0.2).peakRssKb));
  Row r{"peak resident memory, count-up vs -h baseline",
        "KiB",
        static_cast<double>(countUpRssKb),
        median(helpRss),
        0,
        "< +2048 KiB",
        true};
  r.ratio = r.b > 0 ? r.a / r.b : 0;
  // Judged on the difference, not the ratio: 3000 against 1000 KiB passes, although the ratio is
  // 3.
  r.met = r.a - r.b < 2048;
  rows.push_back(r);
}

void measureDataFiles(bool quick) {
  // Ascending order matters: the 1,000 row sets perEntry1k, which the 1,000,000 row is judged
  // against, and quick mode leaves the loop at the first size above 100,000.
  const int sizes[] = {10, 1'000, 100'000, 1'000'000};
  double perEntry1k = 0;
  for (int n : sizes) {
    if (quick && n > 100'000) break;
    const std::string text = dataText(n);
    // The counts are odd, so each median is a value really measured. Large files get fewer runs
    // because each takes longer.
    int reps = n >= 1'000'000 ? 3 : n >= 100'000 ? 5 : 11;
    Row r = pair(
        "named start, " + std::to_string(n) + " entries", "ms", reps,
        [&] {
          writeFile(dataFile, text);
          return runProcess({ticktrack, "new"}, Output::devNull);
        },
        [&] {
          writeFile(dataFile, text);
          return runProcess({base("base_store"), "start", "new"}, Output::devNull);
        },
        wallMs);
    // Milliseconds to microseconds, then per entry: 50 ms for 100,000 entries is 0.5 us.
    double perEntryUs = r.a * 1e3 / n;
    char t[96];
    if (n == 1'000) perEntry1k = perEntryUs;
    if (n == 100'000) {
      snprintf(t, sizeof t, "< 100 ms (%.3f us/entry)", perEntryUs);
      r.target = t;
      r.met = r.a < 100;
    } else if (n == 1'000'000) {
      snprintf(t, sizeof t, "<= 1.5x per entry of 1,000 (%.3f vs %.3f us)", perEntryUs, perEntry1k);
      r.target = t;
      // Checks that the cost grows about linearly with size: at 0.4 us per entry for 1,000, up to
      // 0.6 us is accepted here.
      r.met = perEntryUs <= 1.5 * perEntry1k;
    } else {
      snprintf(t, sizeof t, "(%.3f us/entry)", perEntryUs);
      r.target = t;
    }
    rows.push_back(r);
    fprintf(stderr, "  %s: %.4g ms, %.3f us/entry\n", r.what.c_str(), r.a, perEntryUs);
  }
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // The 2 skips the colon and the space after it. Where no line has this prefix, the result is
  // "unknown".
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string table() {
  std::ostringstream out;
  out << "| measure | ticktrack | baseline | ratio | target | met |\n"
         "|---|---|---|---|---|---|\n";
  char line[512];
  for (const Row& r : rows) {
    // Figures keep four significant digits, so 12.3456 prints as 12.35. A row longer than the
    // buffer is cut off, not overrun.
    snprintf(line, sizeof line, "| %s | %.4g %s | %.4g %s | %.3f | %s | %s |\n", r.what.c_str(),
             r.a, r.unit.c_str(), r.b, r.unit.c_str(), r.ratio, r.target.c_str(),
             r.met ? "yes" : "**no**");
    out << line;
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: measure TICKTRACK BIN_DIR NSS_WRAPPER_LIB RESULTS_MD [--quick|--drawing]\n");
    return 2;
  }
  ticktrack = argv[1];
  binDir = argv[2];
  nssWrapper = argv[3];
  resultsPath = argv[4];
  // Any other sixth argument is accepted and means the full run.
  std::string mode = argc > 5 ? argv[5] : "";
  bool quick = mode == "--quick";
  bool drawingOnly = mode == "--drawing";
  setUp();
  chooseCpus();

  fprintf(stderr, "measuring (scratch home %s)...\n", home.c_str());
  long countUpRssKb = 0;
  if (drawingOnly) {
    measureDrawing(9, 3.0, &countUpRssKb);
  } else {
    measureStartUp(quick ? 30 : 300);
    measureNamedStart(quick ? 10 : 100);
    measureLinkedStarts(quick ? 10 : 50);
    measureView(quick ? 10 : 50);
    // In full mode the four cases take 9 pairs of two 3 s runs, so 216 s of drawing in all.
    measureDrawing(quick ? 1 : 9, quick ? 1.0 : 3.0, &countUpRssKb);
    measureMemory(countUpRssKb);
    measureDataFiles(quick);
  }

  // Built once, so standard output and the results file show identical figures. Progress goes to
  // standard error, which leaves only the table on standard output.
  std::string t = table();
  printf("%s", t.c_str());

  char date[64];
  time_t nowT = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&nowT));
  std::ofstream md(resultsPath, std::ios::trunc);
  md << "# Benchmark results\n\n"
     << "Made by `bench/run` on " << date << ", on a machine with "
     << std::thread::hardware_concurrency() << " cores (" << cpuModel() << ")"
     << (quick ? ", quick mode (fewer repetitions)" : "")
     << (drawingOnly ? ", drawing loops only" : "") << ".\n\n"
     << "Each row runs ticktrack (A) and its C baseline (B) alternately; the "
        "figures are medians, and the ratio is the median of the pairwise "
        "ratios A/B. CPU time of the drawing loops is the scheduler's count "
        "(/proc/PID/schedstat) from 0.5 s into the run to its end, so it "
        "shows the steady cost of drawing. ticktrack is built with its "
        "hardening flags (stack protector, stack clash protection, CET, "
        "_FORTIFY_SOURCE=2, full RELRO); the baselines without them. Both "
        "run with the same scratch home directory given "
        "through nss_wrapper. The data-file rows run a named start (load, "
        "add one entry, save with sync and rename) against a file of that "
        "many entries; the baseline copies the file's bytes and appends the "
        "entry without parsing. The rows over a symbolic link and a hard "
        "link lay that link out before each run, and compare with the "
        "baseline on a plain file. Single drawing runs vary by about a quarter "
        "from pair to pair (timer wake-ups); the targets are judged on the "
        "median of nine pairs.\n\n"
     << t;
  // Comes after the last child has been reaped, since the children's home lies inside. Symbolic
  // links are removed, not followed.
  std::filesystem::remove_all(root);
  bool allMet = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.met; });
  return allMet ? 0 : 1;
}
