// One home on NFS reached from two machines. Run inside the user-mode
// kernel that tests/nfs/nfs_test.sh boots: it serves a tmpfs over NFS and
// mounts it from two network namespaces, each with an address and a host
// name of its own, so that the server sees two clients. TICKTRACK_NFS names
// a process of each machine; a command runs on a machine by entering that
// process's network, host name and mount namespaces. The server's own view
// of the export is /srv/export; machine N mounts it at /srv/machineN/v4
// (NFSv4.2) and /srv/machineN/v3 (NFSv3, with its lock service running).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>

#include "e2e/harness.h"
#include "store/commit_turn.h"

using namespace store;

namespace {

const char exportDir[] = "/srv/export";

// The processes whose namespaces are the machines', from TICKTRACK_NFS;
// none outside the user-mode kernel.
std::vector<pid_t> machinePids() {
  std::vector<pid_t> pids;
  const char* named = std::getenv("TICKTRACK_NFS");
  std::istringstream in(named != nullptr ? named : "");
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// options, with the command run on the machine of process pid.
RunOptions onMachine(pid_t pid, RunOptions options = {}) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
  std::function<void()> before = options.inChild;
  // Opened first: once in the mount namespace, /proc is the machine's.
  options.inChild = [net = ns + "net", uts = ns + "uts", mnt = ns + "mnt", before] {
    int fds[] = {open(net.c_str(), O_RDONLY | O_CLOEXEC), open(uts.c_str(), O_RDONLY | O_CLOEXEC),
                 open(mnt.c_str(), O_RDONLY | O_CLOEXEC)};
    for (int fd : fds)
      if (fd < 0 || setns(fd, 0) != 0) _exit(125);
    if (before) before();
  };
  return options;
}

// Whether process pid waits for a lock on NFS, as the kernel's stack of it
// shows: NFSv4's lock call, NFSv3's wait on the lock service, or the pause
// between two tries (on NFS the lock is asked for again without blocking,
// and a quick refusal is seldom caught in the act).
bool waitsForNfsLock(pid_t pid) {
  const std::string stack = readFile("/proc/" + std::to_string(pid) + "/stack");
  return stack.find("nfs4_proc_setlk") != std::string::npos ||
         stack.find("nfs4_retry_setlk") != std::string::npos ||
         stack.find("nlmclnt_") != std::string::npos ||
         stack.find("hrtimer_nanosleep") != std::string::npos;
}

// What the configuration directory holds but the names the NFS client
// gives a file removed or replaced while one of its processes has it open
// (.nfsXXXX), its own and gone once that file is closed. Looked at again
// for up to 5 s until it holds the data file and its lock alone: an SMB
// server goes on showing a name removed while another machine had the file
// open until that machine closes it, which its client does a moment after
// the program did (its deferred close).
std::vector<std::string> ownNames(const std::string& dir) {
  std::vector<std::string> names;
  waitUntil(
      [&] {
        names.clear();
        for (const std::string& n : listDirectory(dir))
          if (n.rfind(".nfs", 0) != 0) names.push_back(n);
        return names == dataFileAndLock();
      },
      5'000);
  return names;
}

// Waits for each start of names: every one reports success and is in the
// data file at file, which holds those names alone.
void expectEveryStartKept(std::vector<RunningTicktrack>& starts,
                          const std::vector<std::string>& names, const std::string& file) {
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(waitForEnd(starts[i], 120'000), 0) << names[i];
    EXPECT_EQ(starts[i].out, "") << names[i];
  }
  Stopwatches now = decodeFile(file);
  for (const std::string& name : names) EXPECT_NE(findStopwatch(now, name), nullptr) << name;
  EXPECT_EQ(now.size(), names.size());
}

struct Version {
  const char* what;
  const char* mount;  // the name of its mounts on the machines
  int burst = 40;     // starts a machine makes at once in a burst
};

// Whether the machine of process pid has its mount of that name.
bool mounted(pid_t pid, const std::string& name) {
  const std::string mounts = readFile("/proc/" + std::to_string(pid) + "/mounts");
  return mounts.find(" /srv/machine") != std::string::npos &&
         mounts.find("/" + name + " ") != std::string::npos;
}

// Bursts of 16: SMB serves them a few at a time, its round trips many.
const Version smb{"SMB", "smb", 16};

void PrintTo(const Version& v, std::ostream* os) { *os << v.what; }

// A home of its own on the export for each test, and the two machines'
// users whose home is that directory through their own mount.
class NfsTest : public testing::TestWithParam<Version> {
 protected:
  void SetUp() override {
    machines = machinePids();
    if (machines.size() != 2)
      GTEST_SKIP() << "runs inside the user-mode kernel that tests/nfs/nfs_test.sh boots";
    for (pid_t machine : machines)
      if (!mounted(machine, GetParam().mount))
        GTEST_SKIP() << "no " << GetParam().what << " mount (the set-up's log says why)";
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->name());
    for (char& c : name)
      if (c == '/') c = '-';
    served = std::string(exportDir) + "/" + name;
    homeName = name;
    ASSERT_EQ(mkdir(served.c_str(), 0755), 0) << served;
    ASSERT_EQ(mkdir((served + "/.config").c_str(), 0755), 0);
    one.setEntries({{getuid(), "/srv/machine1/" + std::string(GetParam().mount) + "/" + name}});
    other.setEntries({{getuid(), "/srv/machine2/" + std::string(GetParam().mount) + "/" + name}});
  }

  std::string configDir() const { return served + "/.config"; }
  std::string dataFile() const { return served + "/.config/.stopwatches"; }

  // The data file as machine m (0 or 1) has it, through its own mount.
  std::string dataFileOn(int m) const {
    return "/srv/machine" + std::to_string(m + 1) + "/" + GetParam().mount + "/" + homeName +
           "/.config/.stopwatches";
  }

  std::vector<pid_t> machines;
  std::string homeName;    // the home's directory on the export
  std::string served;      // the home as the server has it
  ScratchHome one, other;  // users of machine 1 and machine 2
};

// A start on machine 1 stops after its load, just before its save, holding
// the lock, and stays stopped past the bound after which a turn to commit
// counts as stale; a start on machine 2 meanwhile waits for the lock on the
// server (on SMB, where the turn is the lock, until that bound, when it
// takes the turn over); the first goes on. Both changes are kept, both
// reported.
TEST_P(NfsTest, StartStoppedAtItsCommitKeepsTheOtherMachinesChange) {
  RunResult earlier = runTicktrack(one, {"earlier"}, onMachine(machines[0]));
  ASSERT_EQ(earlier.out, "");
  ASSERT_EQ(earlier.status, 0);
  RunningTicktrack paused =
      startTicktrack(one, {"paused"}, onMachine(machines[0], withFaults(one, "createstop")));
  // Stopped by the SIGSTOP it sends itself, or ended, saying why.
  ASSERT_TRUE(waitUntil(
      [&] {
        char state = processState(paused.pid);
        return state == 'T' || state == 'Z' || state == 0;
      },
      30'000));
  if (processState(paused.pid) != 'T') {
    waitForEnd(paused, 10'000);
    FAIL() << "the start did not reach its save: " << paused.out;
  }
  ASSERT_TRUE(fired(one, "createstop"));
  auto stopped = std::chrono::steady_clock::now();
  RunningTicktrack meanwhile = startTicktrack(other, {"meanwhile"}, onMachine(machines[1]));
  // The server holds it off for as long as the first is stopped. It asks
  // for the lock again and again, sleeping in between, so it is seen in the
  // lock call at some sample, not at every one.
  const long long heldMillis = GetParam().mount == std::string(smb.mount)
                                   ? commitTurnAbandonedMillis - 1'000
                                   : commitTurnAbandonedMillis + 1'000;
  bool seenWaiting = false;
  bool held = waitUntil(
      [&] {
        seenWaiting = seenWaiting || waitsForNfsLock(meanwhile.pid);
        return processState(meanwhile.pid) == 'Z' ||
               (seenWaiting &&
                std::chrono::steady_clock::now() - stopped > std::chrono::milliseconds(heldMillis));
      },
      60'000);
  EXPECT_TRUE(held);
  EXPECT_NE(processState(meanwhile.pid), 'Z') << "the other machine's start did not wait";
  kill(paused.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(paused, 30'000), 0);
  EXPECT_EQ(paused.out, "");
  EXPECT_EQ(waitForEnd(meanwhile, 30'000), 0);
  EXPECT_EQ(meanwhile.out, "");
  Stopwatches now = decodeFile(dataFile());
  for (const char* name : {"earlier", "paused", "meanwhile"})
    EXPECT_NE(findStopwatch(now, name), nullptr) << name;
}

// Starts on both machines at once, a burst on each, each name its own:
// every one reports success and is in the file, and nothing is left
// beside it.
TEST_P(NfsTest, BurstFromBothMachinesKeepsEveryChange) {
  std::vector<RunningTicktrack> starts;
  std::vector<std::string> names;
  // 40 a machine on NFS: enough to queue on the server, and within minutes
  // on the slowest user-mode kernel tried (Debian 13's, whose NFS client
  // polls a queued lock with a growing back-off).
  for (int i = 0; i < GetParam().burst; ++i) {
    for (size_t m = 0; m < 2; ++m) {
      names.push_back((m == 0 ? "one" : "other") + std::to_string(i));
      starts.push_back(
          startTicktrack(m == 0 ? one : other, {names.back()}, onMachine(machines[m])));
    }
  }
  expectEveryStartKept(starts, names, dataFile());
  EXPECT_EQ(ownNames(configDir()), dataFileAndLock());
}

// Starts from one machine alone, all at once, each name its own: every
// one reports success and is in the file (on SMB the client's flock let
// commands of one machine through together).
TEST_P(NfsTest, BurstFromOneMachineKeepsEveryChange) {
  std::vector<RunningTicktrack> starts;
  std::vector<std::string> names;
  for (int i = 0; i < GetParam().burst; ++i) {
    names.push_back("one" + std::to_string(i));
    starts.push_back(startTicktrack(one, {names.back()}, onMachine(machines[0])));
  }
  expectEveryStartKept(starts, names, dataFile());
  EXPECT_EQ(ownNames(configDir()), dataFileAndLock());
}

// Machine 1's flock is refused with "No locks available" (ENOLCK, as NFSv3
// gives without its lock service) while machine 2's works: starts and
// removals from both at once. Machine 1 takes the turn made with O_EXCL as
// its lock, so each change goes through and is in the file; one that
// failed must not be in it.
TEST_P(NfsTest, LocksRefusedOnOneMachineLoseNoReportedChange) {
  if (GetParam().mount == std::string(smb.mount))
    GTEST_SKIP() << "no flock is asked for on SMB: the turn is the lock there on every machine";
  constexpr int perMachine = 20;
  // Written on the server: the names the removals remove.
  std::string seeded = "{\n";
  for (int i = 0; i < 2 * perMachine; ++i)
    seeded += std::string(i == 0 ? "" : ",\n") + "  \"gone" + std::to_string(i) +
              "\": \"2024-09-27T15:22:11.5+02:00\"";
  writeFile(dataFile(), seeded + "\n}");
  struct Change {
    std::string name;
    bool removal;
    RunningTicktrack run;
  };
  std::vector<Change> changes;
  for (int i = 0; i < perMachine; ++i) {
    for (size_t m = 0; m < 2; ++m) {
      ScratchHome& user = m == 0 ? one : other;
      RunOptions options =
          onMachine(machines[m], m == 0 ? withFaults(one, "flock=37") : RunOptions{});
      std::string started = (m == 0 ? "one" : "other") + std::to_string(i);
      changes.push_back({started, false, startTicktrack(user, {started}, options)});
      std::string removed = "gone" + std::to_string(static_cast<int>(m) * perMachine + i);
      changes.push_back({removed, true, startTicktrack(user, {"-c", removed}, options)});
    }
  }
  std::vector<int> statuses;
  for (Change& c : changes) statuses.push_back(waitForEnd(c.run, 120'000));
  EXPECT_TRUE(fired(one, "flock"));
  Stopwatches now = decodeFile(dataFile());
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    SCOPED_TRACE((c.removal ? "removal of " : "start of ") + c.name);
    // The turn to commit is a lock to be had: each one goes through.
    EXPECT_EQ(statuses[i], 0);
    EXPECT_EQ(c.run.out, "");
    bool there = findStopwatch(now, c.name) != nullptr;
    if (statuses[i] == 0 && c.run.out.empty()) {
      EXPECT_NE(there, c.removal) << "reported, and not made in the file";
    } else {
      EXPECT_EQ(there, c.removal) << "failed, and made in the file all the same";
    }
  }
  EXPECT_EQ(ownNames(configDir()), dataFileAndLock());
}

// A client replacing a file that one of its processes has open renames it
// aside first, then the new file over its name: for that moment, inside
// the turn to commit that the replacing command holds, no file has the
// name. Done here on the server, as another machine's client would: a
// command on machine 2 that finds no file waits for the turn and loads
// again. A removal then finds its name, and a start keeps what was there.
TEST_P(NfsTest, FileRenamedAsideForAMomentIsFoundAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* added;  // a name the command adds, or null
  } cases[] = {{"removal", {"-c", "work"}, nullptr}, {"start", {"new"}, "new"}};
  const std::string turn = dataFile() + ".commit";
  const std::string aside = configDir() + "/.nfs000000000000000100000001";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dataFile(),
              "{\n  \"other\": \"2024-09-27T15:22:11.5+02:00\",\n"
              "  \"work\": \"2024-09-27T15:22:11.5+02:00\"\n}\n");
    int fd = open(turn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "1 1 0\n", 6), 6);
    close(fd);
    ASSERT_EQ(rename(dataFile().c_str(), aside.c_str()), 0);
    RunningTicktrack command = startTicktrack(other, c.args, onMachine(machines[1]));
    bool seenWaiting = false;
    waitUntil(
        [&] {
          seenWaiting = seenWaiting || waitsForNfsLock(command.pid);
          return seenWaiting || processState(command.pid) == 'Z';
        },
        30'000);
    EXPECT_TRUE(seenWaiting) << "it did not wait for the turn";
    ASSERT_EQ(rename(aside.c_str(), dataFile().c_str()), 0);
    ASSERT_EQ(unlink(turn.c_str()), 0);
    EXPECT_EQ(waitForEnd(command, 30'000), 0);
    EXPECT_EQ(command.out, "");
    Stopwatches now = decodeFile(dataFile());
    EXPECT_NE(findStopwatch(now, "other"), nullptr);
    EXPECT_EQ(findStopwatch(now, "work") != nullptr, c.added != nullptr);
    if (c.added != nullptr) {
      EXPECT_NE(findStopwatch(now, c.added), nullptr);
    }
    EXPECT_EQ(ownNames(configDir()), dataFileAndLock());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, NfsTest,
                         testing::Values(Version{"NFSv4_2", "v4"}, Version{"NFSv3", "v3"}, smb),
                         [](const auto& test) { return std::string(test.param.what); });

// Machine 1's wall clock two minutes ahead of the server's (the clock shim
// on its commands; the server and both machines share one kernel's clock
// here), or not moved (the control), on NFSv3: machine 1 takes the turn as
// its lock (its flock refused) or mounts with local_lock=flock, and a new
// file of a save going on elsewhere, made on the server just now, lies
// beside the data file. Machine 2 starts 100 names, machine 1 20, all at
// once: every one reports success and is in the file, and the other save's
// new file is still there (a machine ahead that aged it by its own clock
// took it for a killed save's, and removed it, as it would the new file of
// any of machine 2's saves in progress).
struct SkewCase {
  const char* what;
  const char* mountAhead;  // machine 1's mount
  bool flockRefused;       // on machine 1
  int secondsAhead;
};

class ClockSkewTest : public NfsTest {};

TEST_P(ClockSkewTest, MachineAheadLosesNoChangeAndRemovesNoSaveInProgress) {
  for (const SkewCase& c : {SkewCase{"turn as the lock, 120 s ahead", "v3", true, 120},
                            SkewCase{"turn as the lock, clocks agree", "v3", true, 0},
                            SkewCase{"local_lock, 120 s ahead", "v3local", false, 120},
                            SkewCase{"local_lock, clocks agree", "v3local", false, 0}}) {
    SCOPED_TRACE(c.what);
    const std::string home = homeName + "-" + std::to_string(c.secondsAhead) + c.mountAhead;
    const std::string config = std::string(exportDir) + "/" + home + "/.config";
    ASSERT_EQ(mkdir(config.substr(0, config.rfind('/')).c_str(), 0755), 0) << config;
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    const std::string inProgress = config + "/.stopwatches.new-4321-123456789-0";
    writeFile(inProgress, "{}");
    ScratchHome ahead, behind;
    ahead.setEntries({{getuid(), "/srv/machine1/" + std::string(c.mountAhead) + "/" + home}});
    behind.setEntries({{getuid(), "/srv/machine2/v3/" + home}});
    RunOptions aheadOptions = c.flockRefused ? withFaults(ahead, "flock=37") : RunOptions{};
    if (c.secondsAhead != 0) aheadOptions = withClockAhead(aheadOptions, c.secondsAhead);
    std::vector<RunningTicktrack> starts;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
      names.push_back("behind" + std::to_string(i));
      starts.push_back(startTicktrack(behind, {names.back()}, onMachine(machines[1])));
      if (i % 5 != 0) continue;
      names.push_back("ahead" + std::to_string(i / 5));
      starts.push_back(startTicktrack(ahead, {names.back()}, onMachine(machines[0], aheadOptions)));
    }
    expectEveryStartKept(starts, names, config + "/.stopwatches");
    if (c.flockRefused) {
      EXPECT_TRUE(fired(ahead, "flock"));
    }
    EXPECT_TRUE(fileExists(inProgress)) << "another machine's save in progress lost its new file";
    unlink(inProgress.c_str());
    EXPECT_EQ(ownNames(config), dataFileAndLock());
  }
}

INSTANTIATE_TEST_SUITE_P(Skew, ClockSkewTest, testing::Values(Version{"NFSv3", "v3"}),
                         [](const auto& test) { return std::string(test.param.what); });

// The NFS server restarted during a save's rename (NFSv3, hard mount, as
// mounted by default): the rename reaches the server and is carried out,
// its reply is lost (machine 1's replies are dropped on the server's side
// of its link), and the server stops and starts again (rpc.nfsd 0, then
// 8), forgetting the replies it gave; the client sends the rename again,
// which now finds no new file. The save looks at the file, finds its new
// content there, and is done: status 0, nothing printed, both names kept.
// Last of all: the server's grace period after its restart would slow the
// tests after it.
class ServerRestartTest : public NfsTest {};

// How many renames machine pid's client made through its mount of name,
// and how many times it sent them, from its per-operation statistics.
std::pair<long, long> renamesSent(pid_t pid, const std::string& name) {
  const std::string stats = readFile("/proc/" + std::to_string(pid) + "/mountstats");
  const size_t mount = stats.find("mounted on /srv/machine1/" + name + " ");
  const size_t line = mount == std::string::npos ? mount : stats.find("RENAME:", mount);
  std::pair<long, long> sent{-1, -1};
  if (line != std::string::npos)
    std::istringstream(stats.substr(line + 7)) >> sent.first >> sent.second;
  return sent;
}

TEST_P(ServerRestartTest, RenameSentAgainAfterTheServerRestartedIsASaveDone) {
  if (system("tc qdisc add dev server1 root netem loss 100% 2>/dev/null") != 0)
    GTEST_SKIP() << "no netem here (sch_netem, tc from iproute2): replies cannot be dropped";
  ASSERT_EQ(system("tc qdisc del dev server1 root"), 0);
  RunResult earlier = runTicktrack(one, {"earlier"}, onMachine(machines[0]));
  ASSERT_EQ(earlier.out, "");
  const std::pair<long, long> before = renamesSent(machines[0], GetParam().mount);
  ASSERT_GE(before.first, 0) << "no rename statistics for the mount";
  RunningTicktrack save = startTicktrack(
      one, {"restarted"}, onMachine(machines[0], withFaults(one, "renamestop@.stopwatches")));
  ASSERT_TRUE(waitUntil(
      [&] {
        char state = processState(save.pid);
        return state == 'T' || state == 'Z' || state == 0;
      },
      30'000));
  ASSERT_EQ(processState(save.pid), 'T') << "the save did not reach its rename";
  ASSERT_TRUE(fired(one, "renamestop"));
  ASSERT_EQ(system("tc qdisc add dev server1 root netem loss 100%"), 0);
  kill(save.pid, SIGCONT);
  // Carried out on the server, its reply lost.
  EXPECT_TRUE(waitUntil(
      [&] { return findStopwatch(decodeFile(dataFile()), "restarted") != nullptr; }, 30'000));
  // The server stops; its end of the connection, closed with the reply
  // not delivered, gives up after one more try instead of minutes of them,
  // so that the reply is lost for good.
  const std::string orphanRetries = "/proc/sys/net/ipv4/tcp_orphan_retries";
  const std::string retriesBefore = readFile(orphanRetries);
  writeFile(orphanRetries, "1");
  EXPECT_EQ(system("rpc.nfsd 0"), 0);
  EXPECT_TRUE(waitUntil(
      [] { return system("ss -Htn dst 10.99.1.2 sport = :2049 | grep -q .") != 0; }, 30'000));
  EXPECT_EQ(system("rpc.nfsd 8"), 0);
  writeFile(orphanRetries, retriesBefore);
  EXPECT_EQ(system("tc qdisc del dev server1 root"), 0);
  // Machine 1's client finds its connection gone at its next call and
  // sends what was waiting, the rename among them, again on a new one.
  const std::string poke = "nsenter -t " + std::to_string(machines[0]) +
                           " -n -m -u touch /srv/machine1/v3/" + homeName + "/poke";
  EXPECT_EQ(system(poke.c_str()), 0);
  unlink((served + "/poke").c_str());
  EXPECT_EQ(waitForEnd(save, 180'000), 0);
  EXPECT_EQ(save.out, "");
  Stopwatches now = decodeFile(dataFile());
  for (const char* name : {"earlier", "restarted"})
    EXPECT_NE(findStopwatch(now, name), nullptr) << name;
  EXPECT_EQ(ownNames(configDir()), dataFileAndLock());
  // The rename was sent again: the client counts more transmissions of
  // renames than renames.
  const std::pair<long, long> after = renamesSent(machines[0], GetParam().mount);
  EXPECT_GT(after.second - before.second, after.first - before.first)
      << "the rename was not sent again";
}

INSTANTIATE_TEST_SUITE_P(Restart, ServerRestartTest, testing::Values(Version{"NFSv3", "v3"}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
