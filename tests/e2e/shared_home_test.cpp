// One home reached from two machines: two sshfs mounts of one directory,
// served by an sshd on 127.0.0.1 that the test starts with keys of its own.
// flock orders the commands of one mount only; what keeps the changes of
// both is the save's check that the file is still the one it loaded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "e2e/harness.h"
#include "store/commit_turn.h"

using namespace store;

namespace {

// Why the test cannot run here, or empty.
std::string missingForSshfs() {
  if (geteuid() != 0) return "needs root to run an sshd";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE (/dev/fuse) here";
  if (access("/usr/sbin/sshd", X_OK) != 0) return "openssh-server is not installed";
  if (std::system("command -v sshfs >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1") != 0)
    return "sshfs is not installed";
  return "";
}

// Skips the test, saying why, where sshfs mounts cannot be made here.
#define SKIP_WITHOUT_SSHFS()                       \
  do {                                             \
    const std::string missing = missingForSshfs(); \
    if (!missing.empty()) GTEST_SKIP() << missing; \
  } while (false)

// A port on 127.0.0.1 that nothing listens on now.
int freePort() {
  FileDescriptor s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!s.isOpen() || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  FileDescriptor s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return s.isOpen() && connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An sshd of the test's own in dir, with its own host and user keys, that
// lets this account in by key and serves SFTP. Stopped by pid when it goes.
class SshServer {
 public:
  explicit SshServer(const std::string& dir) : dir_(dir), port_(freePort()) {
    const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
    if (port_ < 0 || std::system((keygen + dir + "/host_key").c_str()) != 0 ||
        std::system((keygen + dir + "/user_key").c_str()) != 0)
      return;
    writeFile(dir + "/authorized_keys", readFile(dir + "/user_key.pub"));
    writeFile(dir + "/sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) +
                                        "\nHostKey " + dir + "/host_key\nAuthorizedKeysFile " +
                                        dir +
                                        "/authorized_keys\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nUsePAM no\n"
                                        "PermitRootLogin prohibit-password\nStrictModes no\n"
                                        "PidFile none\nSubsystem sftp internal-sftp\n");
    mkdir("/run/sshd", 0755);  // its privilege separation directory
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (dir + "/sshd_config").c_str(), "-E",
            (dir + "/sshd.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until it listens, or has ended.
    for (int waited = 0; pid_ > 0 && waited < 5'000 && !ok_; waited += 20) {
      ok_ = accepts(port_);
      if (ok_) break;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SshServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string userKey() const { return dir_ + "/user_key"; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// dir of the server mounted at mountPoint through sshfs with options;
// unmounted when it goes.
class SshfsMount {
 public:
  SshfsMount(const SshServer& server, const std::string& dir, const std::string& mountPoint,
             const std::string& options)
      : mountPoint_(mountPoint) {
    mkdir(mountPoint.c_str(), 0755);
    std::string command = "sshfs -p " + std::to_string(server.port()) +
                          " -o IdentityFile=" + server.userKey() +
                          ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes";
    if (!options.empty()) command += "," + options;
    command += " root@127.0.0.1:" + dir + " " + mountPoint + " 2>/dev/null";
    ok_ = std::system(command.c_str()) == 0;
  }
  ~SshfsMount() {
    if (!ok_) return;
    const std::string command = "fusermount3 -u " + mountPoint_ + " 2>/dev/null || fusermount -u " +
                                mountPoint_ + " 2>/dev/null || umount -l " + mountPoint_;
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << mountPoint_;
  }
  SshfsMount(const SshfsMount&) = delete;
  SshfsMount& operator=(const SshfsMount&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string mountPoint_;
  bool ok_ = false;
};

// A served home and two machines' views of it: homes whose user-database
// entries point at the two mounts.
struct TwoMachines {
  explicit TwoMachines(const std::string& options)
      : server(served.root),
        first(server, served.home, served.root + "/first", options),
        second(server, served.home, served.root + "/second", options) {
    mkdir(served.configDir().c_str(), 0755);
    one.setEntries({{getuid(), served.root + "/first"}});
    other.setEntries({{getuid(), served.root + "/second"}});
  }
  bool ok() const { return server.ok() && first.ok() && second.ok(); }

  ScratchHome served;  // the server's directory is served.home
  SshServer server;
  SshfsMount first, second;
  ScratchHome one, other;  // their homes are the mounts
};

// Option sets people use; each one must keep both machines' changes.
struct MountCase {
  const char* what;
  const char* options;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.what; }

class SharedHomeTest : public testing::TestWithParam<MountCase> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SSHFS();
    machines = std::make_unique<TwoMachines>(GetParam().options);
    if (!machines->server.ok()) GTEST_SKIP() << "the sshd did not start here";
    if (!machines->first.ok() || !machines->second.ok()) GTEST_SKIP() << "sshfs cannot mount here";
  }
  std::unique_ptr<TwoMachines> machines;
};

// What the served directory holds but the names sshfs's FUSE library gives
// a file replaced or removed while a process of the same mount had it open
// (.fuse_hiddenNNN, without -o hard_remove): its own, not the program's,
// and not always removed again under a burst of commands.
std::vector<std::string> ownNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : listDirectory(dir))
    if (n.rfind(".fuse_hidden", 0) != 0) names.push_back(n);
  return names;
}

// A start on one machine stops after its load, just before its save; a
// start on the other machine goes through; the first goes on. Both names
// are kept: the first finds the file changed and loads it again.
TEST_P(SharedHomeTest, StartPausedBeforeItsSaveKeepsTheOtherMachinesChange) {
  TwoMachines& m = *machines;
  ASSERT_EQ(runTicktrack(m.one, {"earlier"}).out, "");
  RunningTicktrack paused = startTicktrack(m.one, {"paused"}, withFaults(m.one, "createstop"));
  // Stopped by the SIGSTOP it sends itself.
  ASSERT_TRUE(waitUntil([&] { return processState(paused.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(m.one, "createstop"));
  RunResult meanwhile = runTicktrack(m.other, {"meanwhile"});
  EXPECT_EQ(meanwhile.status, 0);
  EXPECT_EQ(meanwhile.out, "");
  kill(paused.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(paused, 10'000), 0);
  EXPECT_EQ(paused.out, "");
  Stopwatches now = decodeFile(m.served.dataFile());
  for (const char* name : {"earlier", "paused", "meanwhile"})
    EXPECT_NE(findStopwatch(now, name), nullptr) << name;
}

// A start stops between its check and its rename, holding the turn, for
// longer than the bound after which a waiter breaks it (a suspended
// laptop, a Ctrl-Z); the other machine's start breaks it and commits. The
// first, resumed, looks at the turn just before its rename, finds it lost,
// and loads, changes and saves again: both changes are kept.
TEST_P(SharedHomeTest, HolderStoppedPastTheBreakSavesAgain) {
  TwoMachines& m = *machines;
  ASSERT_EQ(runTicktrack(m.one, {"earlier"}).out, "");
  RunningTicktrack paused =
      startTicktrack(m.one, {"paused"}, withFaults(m.one, "openstop@.stopwatches.commit"));
  ASSERT_TRUE(waitUntil([&] { return processState(paused.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(m.one, "openstop", ".commit"));
  auto start = std::chrono::steady_clock::now();
  RunningTicktrack meanwhile = startTicktrack(m.other, {"meanwhile"});
  EXPECT_EQ(waitForEnd(meanwhile, 60'000), 0);
  EXPECT_EQ(meanwhile.out, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(commitTurnAbandonedMillis));
  kill(paused.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(paused, 60'000), 0);
  EXPECT_EQ(paused.out, "");
  Stopwatches now = decodeFile(m.served.dataFile());
  for (const char* name : {"earlier", "paused", "meanwhile"})
    EXPECT_NE(findStopwatch(now, name), nullptr) << name;
  EXPECT_EQ(ownNames(m.served.configDir()), dataFileAndLock());
}

// Starts on both machines at once, 100 on each, each machine's own ordered
// by its flock and the two by the turn to commit: every start that
// reported success is in the file, and the turn is given back.
TEST_P(SharedHomeTest, BurstFromBothMachinesKeepsEveryReportedChange) {
  TwoMachines& m = *machines;
  std::vector<RunningTicktrack> starts;
  for (int i = 0; i < 100; ++i) {
    starts.push_back(startTicktrack(m.one, {"one" + std::to_string(i)}));
    starts.push_back(startTicktrack(m.other, {"other" + std::to_string(i)}));
  }
  std::vector<std::string> reported;
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string name = (i % 2 == 0 ? "one" : "other") + std::to_string(i / 2);
    EXPECT_EQ(waitForEnd(starts[i], 60'000), 0) << name;
    EXPECT_EQ(starts[i].out, "") << name;
    if (starts[i].out.empty()) reported.push_back(name);
  }
  Stopwatches now = decodeFile(m.served.dataFile());
  for (const std::string& name : reported) EXPECT_NE(findStopwatch(now, name), nullptr) << name;
  EXPECT_EQ(ownNames(m.served.configDir()), dataFileAndLock());
}

// Another machine's save going on has a new file beside the data file: a
// save here leaves it, and takes only a leftover older than the lock's
// bound.
TEST_P(SharedHomeTest, AnotherMachinesFreshNewFileStays) {
  TwoMachines& m = *machines;
  const std::string fresh = m.served.configDir() + "/.stopwatches.new-4321-123456789-0";
  const std::string stale = m.served.configDir() + "/.stopwatches.new-4321-987654321-0";
  writeFile(fresh, "{}");
  writeFile(stale, "{}");
  ASSERT_TRUE(makeOlder(stale, 120));
  ASSERT_EQ(runTicktrack(m.one, {"work"}).out, "");
  EXPECT_TRUE(fileExists(fresh));
  EXPECT_FALSE(fileExists(stale));
  EXPECT_NE(findStopwatch(decodeFile(m.served.dataFile()), "work"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, SharedHomeTest,
    testing::Values(MountCase{"defaults", ""}, MountCase{"reconnect", "reconnect"},
                    MountCase{"workaround_rename", "workaround=rename"},
                    MountCase{"no_cache", "cache=no,dir_cache=no"},
                    MountCase{"sshfs_sync", "sshfs_sync"},
                    MountCase{"kernel_cache_max_conns_4", "kernel_cache,max_conns=4"}),
    [](const auto& test) { return std::string(test.param.what); });

// A turn to commit left by a command killed while it held it: the next
// save finds it unchanged, takes it for stale once the bound has passed,
// and goes through.
TEST(SharedHomeTurnTest, TurnLeftByAKilledCommandIsTakenOver) {
  SKIP_WITHOUT_SSHFS();
  TwoMachines m("");
  if (!m.ok()) GTEST_SKIP() << "sshd or sshfs cannot run here";
  writeFile(m.served.dataFile() + ".commit", "4321 1797787461.5\n");
  auto start = std::chrono::steady_clock::now();
  // Longer than runTicktrack waits.
  RunningTicktrack after = startTicktrack(m.one, {"after"});
  EXPECT_EQ(waitForEnd(after, 30'000), 0);
  EXPECT_EQ(after.out, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(commitTurnAbandonedMillis));
  EXPECT_NE(findStopwatch(decodeFile(m.served.dataFile()), "after"), nullptr);
  EXPECT_EQ(ownNames(m.served.configDir()), dataFileAndLock());
}

// Three machines wait on the turns of commands killed while they held
// them, in twelve homes at once, twice over: all three find a turn stale at
// about the same moment. A waiter goes on only when the turn it moved aside
// is the one it saw stale, and a holder whose fresh turn another waiter
// moved finds it lost before its rename: every change reported is kept.
TEST(SharedHomeTurnTest, ThreeWaitersOnAKilledHoldersTurnKeepEveryChange) {
  SKIP_WITHOUT_SSHFS();
  ScratchHome served;
  SshServer server(served.root);
  if (!server.ok()) GTEST_SKIP() << "the sshd did not start here";
  std::vector<std::unique_ptr<SshfsMount>> mounts;
  for (const char* machine : {"/a", "/b", "/c"}) {
    mounts.push_back(std::make_unique<SshfsMount>(server, served.home, served.root + machine, ""));
    if (!mounts.back()->ok()) GTEST_SKIP() << "sshfs cannot mount here";
  }
  constexpr int homes = 12;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ScratchHome>> users;
    std::vector<RunningTicktrack> waiters;
    std::vector<std::string> names;
    for (int h = 0; h < homes; ++h) {
      const std::string home = "/r" + std::to_string(round) + "h" + std::to_string(h);
      mkdir((served.home + home).c_str(), 0755);
      mkdir((served.home + home + "/.config").c_str(), 0755);
      writeFile(served.home + home + "/.config/.stopwatches.commit",
                "4321 0123456789abcdef 0000000000\n");
      for (const char* machine : {"/a", "/b", "/c"}) {
        users.push_back(std::make_unique<ScratchHome>());
        users.back()->setEntries({{getuid(), served.root + machine + home}});
        names.push_back(std::string(machine + 1) + home.substr(1));
        waiters.push_back(startTicktrack(*users.back(), {names.back()}));
      }
    }
    // The holder lives a while, then is killed: its turn's last content
    // comes while every waiter is waiting, so that all of them first see it,
    // and find it stale, within a few milliseconds of each other.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int h = 0; h < homes; ++h) {
      const std::string turn = served.home + "/r" + std::to_string(round) + "h" +
                               std::to_string(h) + "/.config/.stopwatches.commit";
      writeFile(turn + ".last", "4321 0123456789abcdef 0000000001\n");
      ASSERT_EQ(rename((turn + ".last").c_str(), turn.c_str()), 0);
    }
    // A waiter may fail to load, saying so, where sshfs shows it another
    // machine's new file cut at the length it had cached for the old one;
    // none may report a change that is not there.
    std::vector<bool> reported;
    for (size_t i = 0; i < waiters.size(); ++i) {
      const int status = waitForEnd(waiters[i], 60'000);
      reported.push_back(status == 0 && waiters[i].out.empty());
      EXPECT_TRUE(reported.back() ||
                  (status == 1 && waiters[i].out.rfind("Error loading stopwatches: ", 0) == 0))
          << names[i] << ": " << status << " " << waiters[i].out;
    }
    for (size_t i = 0; i < waiters.size(); ++i) {
      const std::string dir =
          served.home + "/r" + std::to_string(round) + "h" + std::to_string(i / 3) + "/.config";
      if (reported[i]) {
        EXPECT_NE(findStopwatch(decodeFile(dir + "/.stopwatches"), names[i]), nullptr) << names[i];
      }
      if (i % 3 == 2) {
        EXPECT_EQ(ownNames(dir), dataFileAndLock()) << dir;
      }
    }
  }
}

// The turn cannot be made: where the directory refuses it or has no room,
// the save goes on without it, as where flock is all there is; any other
// failure fails the save, with the data file as it was.
TEST(SharedHomeTurnTest, TurnThatCannotBeMadeGoesOnOrFailsAsTheTableSays) {
  SKIP_WITHOUT_SSHFS();
  TwoMachines m("");
  if (!m.ok()) GTEST_SKIP() << "sshd or sshfs cannot run here";
  const std::string dataFile = m.served.root + "/first/.config/.stopwatches";
  struct Case {
    int errnum;
    int status;
    std::string out;
  } cases[] = {
      {EACCES, 0, ""},
      {ENOSPC, 0, ""},
      {EIO, 1, "Error saving stopwatches: lock " + dataFile + ": input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    ScratchHome user;  // on the first mount, with a fault report of its own
    user.setEntries({{getuid(), m.served.root + "/first"}});
    const std::string name = "turn" + std::to_string(c.errnum);
    RunResult r =
        runTicktrack(user, {name}, withFaults(user, "create@.commit=" + std::to_string(c.errnum)));
    EXPECT_TRUE(fired(user, "create", ".commit"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(findStopwatch(decodeFile(m.served.dataFile()), name) != nullptr, c.status == 0);
    EXPECT_EQ(ownNames(m.served.configDir()), dataFileAndLock());
  }
}

}  // namespace
