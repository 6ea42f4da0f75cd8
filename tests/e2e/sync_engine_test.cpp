// Two homes kept alike by a sync engine, as two machines would keep them:
// two Syncthing instances of the test's own (configuration in the scratch
// directory, listening on 127.0.0.1 only, with discovery, relays, NAT and
// usage reporting off) that sync each home's .config, scanned when the test
// says; Unison run over the two with copyonconflict; and git merging two
// branches of one. Every wait is bounded, the engines' own commands by
// timeout(1). Skipped, saying why, where the engine is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "store/json.h"

using namespace store;

namespace {

// The program's path on PATH, or empty.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "";
}

// A port of 127.0.0.1 that no one listens on just now.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.0 request to 127.0.0.1:port with the API key; the response's
// body, or empty when there was no answer.
std::string request(int port, const std::string& method, const std::string& target,
                    const std::string& key) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{30, 0};  // a scan answers when it is done
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  const std::string text = method + " " + target +
                           " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                           "\r\nContent-Length: 0\r\n\r\n";
  std::string got;
  if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

// A Syncthing instance of the test's own, syncing folder (one home's
// .config) with one other device.
class Syncthing {
 public:
  // Makes its keys in dir and reads its device ID.
  explicit Syncthing(std::string dir) : dir_(std::move(dir)) {
    mkdir(dir_.c_str(), 0700);
    const std::string out = dir_ + "/generate.log";
    const std::string command = "timeout 60 syncthing generate --home='" + dir_ +
                                "' --no-default-folder --skip-port-probing >'" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return;
    const std::string log = readFile(out);
    const size_t at = log.find("Device ID: ");
    if (at != std::string::npos) id_ = log.substr(at + 11, 63);
    listen_ = freePort();
    gui_ = freePort();
  }
  ~Syncthing() { stop(); }
  Syncthing(const Syncthing&) = delete;
  Syncthing& operator=(const Syncthing&) = delete;

  const std::string& id() const { return id_; }

  // Writes its configuration, sharing folder with other, and starts it;
  // false where it did not answer within a minute. Only one of the two
  // dials the other (dials): two that dial each other at once after a
  // pause each drop the other's connection as a second one, and wait 20 s
  // for a greeting that never comes.
  bool start(const std::string& folder, const Syncthing& other, bool dials) {
    if (id_.size() != 63 || listen_ < 0 || gui_ < 0) return false;
    const auto device = [](const Syncthing& s, const std::string& name, bool dialed) {
      const std::string address =
          dialed ? "tcp://127.0.0.1:" + std::to_string(s.listen_) : "dynamic";
      return "  <device id=\"" + s.id_ + "\" name=\"" + name +
             "\" compression=\"never\"><address>" + address + "</address></device>\n";
    };
    writeFile(dir_ + "/config.xml",
              "<configuration version=\"36\">\n"
              "  <folder id=\"config\" label=\"config\" path=\"" +
                  folder +
                  "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"false\">\n"
                  "    <device id=\"" +
                  id_ + "\"></device>\n    <device id=\"" + other.id_ +
                  "\"></device>\n"
                  "    <minDiskFree unit=\"%\">0</minDiskFree>\n"
                  "    <maxConflicts>-1</maxConflicts>\n  </folder>\n" +
                  device(*this, "this", false) + device(other, "other", dials) +
                  "  <gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:" +
                  std::to_string(gui_) + "</address><apikey>" + key_ +
                  "</apikey></gui>\n"
                  "  <options>\n"
                  "    <listenAddress>tcp://127.0.0.1:" +
                  std::to_string(listen_) +
                  "</listenAddress>\n"
                  "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
                  "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
                  "    <relaysEnabled>false</relaysEnabled>\n"
                  "    <natEnabled>false</natEnabled>\n"
                  "    <urAccepted>-1</urAccepted>\n"
                  "    <crashReportingEnabled>false</crashReportingEnabled>\n"
                  "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
                  "    <startBrowser>false</startBrowser>\n"
                  "    <reconnectionIntervalS>1</reconnectionIntervalS>\n"
                  "    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n"
                  "  </options>\n</configuration>\n");
    pid_ = fork();
    if (pid_ == 0) {
      int log = open((dir_ + "/serve.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      setenv("STNOUPGRADE", "1", 1);
      setenv("STNORESTART", "1", 1);
      execlp("syncthing", "syncthing", "serve", ("--home=" + dir_).c_str(), "--no-browser",
             "--no-restart", "--no-upgrade", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 &&
           waitUntil([&] { return get("/rest/system/ping").find("pong") != std::string::npos; },
                     60'000);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10'000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  std::string get(const std::string& target) const { return request(gui_, "GET", target, key_); }
  std::string post(const std::string& target) const { return request(gui_, "POST", target, key_); }

  // Looks at the folder now (the answer comes once the scan is done).
  void scan() const { (void)post("/rest/db/scan?folder=config"); }
  bool connectedTo(const Syncthing& other) const {
    const std::string c = get("/rest/system/connections");
    const size_t at = c.find("\"" + other.id_ + "\"");
    return at != std::string::npos && c.find("\"connected\": true", at) < c.find('}', at);
  }
  // The machines apart, and together again.
  void pause(const Syncthing& other) const { (void)post("/rest/system/pause?device=" + other.id_); }
  void resume(const Syncthing& other) const {
    (void)post("/rest/system/resume?device=" + other.id_);
  }
  std::string log() const { return readFile(dir_ + "/serve.log"); }

 private:
  std::string dir_, id_;
  std::string key_ = "ticktrack-test-key";
  int listen_ = -1, gui_ = -1;
  pid_t pid_ = -1;
};

// What stays out of the sync, as README says: the lock, a replacing save's
// new files, the turn. The side file is left in here: a machine's save in
// place whose side file the engine spread is a case of its own below.
const char* const ignored =
    ".stopwatches.lock\n.stopwatches.new-*\n.stopwatches.commit\n.stopwatches.commit.*\n";

std::vector<std::string> conflictCopiesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : listDirectory(dir))
    if (name.find(".sync-conflict-") != std::string::npos) out.push_back(name);
  return out;
}

bool holds(const std::string& file, const std::string& name) {
  Result<Stopwatches> s = decodeStopwatches(readFile(file));
  return s.ok() && findStopwatch(s.value, name) != nullptr;
}

// Whether names can be swapped on the file system of dir, as a replacing
// save's commit then does.
bool swapsNames(const std::string& dir) {
  struct statfs fs{};
  if (statfs(dir.c_str(), &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
         type == TMPFS_MAGIC;
}

// Two machines' homes, each with its Syncthing, started once for the
// suite; each test starts from the two in step.
class SyncthingTest : public testing::Test {
 protected:
  struct Machines {
    ScratchHome a, b;
    ScratchDirectory engines;
    std::unique_ptr<Syncthing> onA, onB;
    bool ok = false;
  };
  static Machines* machines;
  static std::string skipped;

  static void SetUpTestSuite() {
    if (onPath("syncthing").empty()) {
      skipped = "syncthing is not installed";
      return;
    }
    machines = new Machines;
    Machines& m = *machines;
    for (ScratchHome* h : {&m.a, &m.b}) {
      mkdir(h->configDir().c_str(), 0755);
      writeFile(h->configDir() + "/.stignore", ignored);
    }
    m.onA = std::make_unique<Syncthing>(m.engines.path + "/a");
    m.onB = std::make_unique<Syncthing>(m.engines.path + "/b");
    m.ok =
        m.onA->start(m.a.configDir(), *m.onB, true) &&
        m.onB->start(m.b.configDir(), *m.onA, false) &&
        waitUntil([&] { return m.onA->connectedTo(*m.onB) && m.onB->connectedTo(*m.onA); }, 60'000);
    if (!m.ok) skipped = "the two Syncthing instances did not connect";
  }
  static void TearDownTestSuite() {
    delete machines;
    machines = nullptr;
  }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_TRUE(machines->ok);
  }
  // Each test leaves the two in step, so that the next one's change is no
  // conflict.
  void TearDown() override {
    if (skipped.empty()) {
      EXPECT_TRUE(syncUntil([&] { return inStep(); })) << logs();
    }
  }

  ScratchHome& a() { return machines->a; }
  ScratchHome& b() { return machines->b; }
  Syncthing& onA() { return *machines->onA; }
  Syncthing& onB() { return *machines->onB; }

  // Scans both machines until done() holds, a minute at most.
  bool syncUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          onA().scan();
          onB().scan();
          return done();
        },
        60'000);
  }
  bool inStep() { return readFile(a().dataFile()) == readFile(b().dataFile()); }
  std::string logs() {
    return "A:\n" + onA().log() + "\nB:\n" + onB().log() +
           "\nA's .config: " + testing::PrintToString(listDirectory(a().configDir())) + "\n" +
           readFile(a().dataFile()) +
           "\nB's .config: " + testing::PrintToString(listDirectory(b().configDir())) + "\n" +
           readFile(b().dataFile());
  }
};

SyncthingTest::Machines* SyncthingTest::machines = nullptr;
std::string SyncthingTest::skipped;

// Started on both machines while they were apart: the engine keeps one
// side in the file and the other in a conflict copy. The next command
// names the copy and the name only the copy holds; once the user merged it
// by hand and removed the copy, nothing is said.
TEST_F(SyncthingTest, ConflictCopyIsFoundAndTold) {
  ASSERT_EQ(runTicktrack(a(), {"base"}).status, 0);
  ASSERT_TRUE(syncUntil([&] { return holds(b().dataFile(), "base"); })) << logs();
  onA().pause(onB());
  onB().pause(onA());
  ASSERT_EQ(runTicktrack(a(), {"alpha"}).status, 0);
  ASSERT_EQ(runTicktrack(b(), {"beta"}).status, 0);
  onA().scan();
  onB().scan();
  onB().resume(onA());  // the one dialed first
  onA().resume(onB());
  ASSERT_TRUE(syncUntil([&] {
    return inStep() && conflictCopiesIn(a().configDir()).size() == 1 &&
           conflictCopiesIn(b().configDir()).size() == 1;
  })) << logs();
  const std::string lost = holds(a().dataFile(), "alpha") ? "beta" : "alpha";
  const std::string copy = a().configDir() + "/" + conflictCopiesIn(a().configDir())[0];
  ASSERT_TRUE(holds(copy, lost));

  RunResult told = runTicktrack(a(), {"gamma"});
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.out, "Conflict copy " + copy + " holds '" + lost + "', which " + a().dataFile() +
                          " lacks or holds at another instant: copy the entries to keep into " +
                          a().dataFile() + " by hand, then remove the copy.\n");
  EXPECT_TRUE(holds(a().dataFile(), "gamma"));

  // Merged by hand: the copy's entry put into the file, the copy removed.
  Stopwatches merged = decodeFile(a().dataFile());
  setStopwatch(merged, lost, findStopwatch(decodeFile(copy), lost)->start);
  writeFile(a().dataFile(), encodeStopwatches(merged).value);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ASSERT_TRUE(syncUntil([&] { return inStep() && conflictCopiesIn(b().configDir()).empty(); }))
      << logs();
  RunResult quiet = runTicktrack(b(), {"delta"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(holds(b().dataFile(), lost));
}

// A save in place (a second hard link on A) stopped before it removes its
// side file, while the engine spreads the new content and the side file;
// another machine settles the side file, and the engine removes A's. A
// then finds its side file gone: its commit is done, and nothing is said.
TEST_F(SyncthingTest, SideFileRemovedByTheEngineIsACommitDone) {
  ASSERT_EQ(runTicktrack(a(), {"linked"}).status, 0);
  ASSERT_TRUE(syncUntil([&] { return holds(b().dataFile(), "linked") && inStep(); })) << logs();
  const std::string second = a().home + "/second-link";
  (void)unlink(second.c_str());
  ASSERT_EQ(link(a().dataFile().c_str(), second.c_str()), 0);
  const std::string journal = a().dataFile() + ".journal";
  RunningTicktrack x = startTicktrack(a(), {"inplace"}, withFaults(a(), "unlinkstop@.journal"));
  ASSERT_TRUE(waitUntil([&] { return processState(x.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(a(), "unlinkstop", ".journal"));
  ASSERT_TRUE(syncUntil([&] {
    return fileExists(b().dataFile() + ".journal") && holds(b().dataFile(), "inplace");
  })) << logs();
  ASSERT_EQ(unlink((b().dataFile() + ".journal").c_str()), 0);
  ASSERT_TRUE(syncUntil([&] { return !fileExists(journal); })) << logs();
  kill(x.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(x, 10'000), 0);
  EXPECT_EQ(x.out, "");
  EXPECT_TRUE(holds(a().dataFile(), "inplace"));
  ASSERT_TRUE(syncUntil([&] { return inStep(); })) << logs();
  EXPECT_TRUE(holds(b().dataFile(), "inplace"));
  (void)unlink(second.c_str());
}

// The engine's replace on A (B's change coming in, renamed over A's data
// file) between a save's check and its commit: the save's swap of names
// brings the engine's file back out, puts it back, and makes A's change
// again on it. Both changes stay, on both machines.
TEST_F(SyncthingTest, EnginesReplaceBetweenCheckAndCommitIsKept) {
  if (!swapsNames(a().configDir()))
    GTEST_SKIP() << "names are not swapped on this file system: a save renames there";
  // A file to replace, on both machines.
  ASSERT_EQ(runTicktrack(a(), {"first"}).status, 0);
  ASSERT_TRUE(syncUntil([&] { return holds(b().dataFile(), "first") && inStep(); })) << logs();
  RunningTicktrack x = startTicktrack(a(), {"early"}, withFaults(a(), "renamestop"));
  ASSERT_TRUE(waitUntil([&] { return processState(x.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(a(), "renamestop"));
  ASSERT_EQ(runTicktrack(b(), {"late"}).status, 0);
  ASSERT_TRUE(syncUntil([&] { return holds(a().dataFile(), "late"); })) << logs();
  kill(x.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(x, 10'000), 0);
  EXPECT_EQ(x.out, "");
  EXPECT_TRUE(holds(a().dataFile(), "early"));
  EXPECT_TRUE(holds(a().dataFile(), "late"));
  ASSERT_TRUE(syncUntil([&] { return inStep(); })) << logs();
  EXPECT_TRUE(holds(b().dataFile(), "early"));
}

// Unison with copyonconflict and prefer newer: the older side of a
// conflict is kept as a copy beside the file on the machine whose file was
// replaced, where the next command tells it.
TEST(UnisonTest, ConflictCopyIsFoundAndTold) {
  if (onPath("unison").empty()) GTEST_SKIP() << "unison is not installed";
  ScratchHome a, b;
  ScratchDirectory state;
  for (ScratchHome* h : {&a, &b}) mkdir(h->configDir().c_str(), 0755);
  const std::string unison =
      "HOME='" + state.path + "' UNISON='" + state.path +
      "/.unison' timeout 60 unison -batch -silent -copyonconflict -prefer newer "
      "-ignore 'Name .stopwatches.lock' -ignore 'Name .stopwatches.journal' "
      "-ignore 'Name .stopwatches.new-*' -ignore 'Name .stopwatches.commit*' '" +
      a.configDir() + "' '" + b.configDir() + "' >'" + state.path + "/unison.log' 2>&1";
  ASSERT_EQ(runTicktrack(a, {"base"}).status, 0);
  ASSERT_EQ(std::system(unison.c_str()), 0) << readFile(state.path + "/unison.log");
  ASSERT_TRUE(holds(b.dataFile(), "base"));
  ASSERT_EQ(runTicktrack(a, {"alpha"}).status, 0);
  // B's change the newer, by its time.
  ASSERT_EQ(runTicktrack(b, {"beta"}).status, 0);
  ASSERT_TRUE(makeOlder(a.dataFile(), 60));
  ASSERT_EQ(std::system(unison.c_str()), 0) << readFile(state.path + "/unison.log");
  std::vector<std::string> copies;
  for (const std::string& name : listDirectory(a.configDir()))
    if (name.find("(conflict_on_") != std::string::npos) copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(listDirectory(a.configDir()));
  ASSERT_TRUE(holds(a.dataFile(), "beta"));
  const std::string copy = a.configDir() + "/" + copies[0];
  RunResult told = runTicktrack(a, {"alpha"});
  EXPECT_EQ(told.status, 0);
  // The start made it afresh; the copy still holds the one started before.
  EXPECT_EQ(told.out, "Conflict copy " + copy + " holds 'alpha', which " + a.dataFile() +
                          " lacks or holds at another instant: copy the entries to keep into " +
                          a.dataFile() + " by hand, then remove the copy.\n");
}

}  // namespace

namespace {

// git merges the data file line by line: a name started on each side next
// to the same line is a conflict, whose marks no command can load. Every
// named command then fails to load, saying so, and changes nothing.
TEST(GitTest, MergeConflictIsTold) {
  if (onPath("git").empty()) GTEST_SKIP() << "git is not installed";
  ScratchHome home;
  mkdir(home.configDir().c_str(), 0755);
  writeFile(home.configDir() + "/.gitignore",
            ".stopwatches.lock\n.stopwatches.journal\n.stopwatches.new-*\n.stopwatches.commit*\n");
  const std::string git = "timeout 60 git -C '" + home.configDir() +
                          "' -c user.name=test -c user.email=test@example.invalid "
                          "-c init.defaultBranch=main -c core.hooksPath=/dev/null ";
  const std::string quiet = " >>'" + home.root + "/git.log' 2>&1";
  const auto commitAll = [&](const std::string& what) {
    return std::system(
        (git + "add -A" + quiet + " && " + git + "commit -q -m " + what + quiet).c_str());
  };
  ASSERT_EQ(std::system((git + "init -q" + quiet).c_str()), 0);
  ASSERT_EQ(runTicktrack(home, {"base"}).status, 0);
  ASSERT_EQ(commitAll("base"), 0) << readFile(home.root + "/git.log");
  ASSERT_EQ(std::system((git + "checkout -q -b other" + quiet).c_str()), 0);
  ASSERT_EQ(runTicktrack(home, {"zeta"}).status, 0);
  ASSERT_EQ(commitAll("zeta"), 0);
  ASSERT_EQ(std::system((git + "checkout -q main" + quiet).c_str()), 0);
  ASSERT_EQ(runTicktrack(home, {"gamma"}).status, 0);
  ASSERT_EQ(commitAll("gamma"), 0);
  ASSERT_NE(std::system((git + "merge -q other" + quiet).c_str()), 0) << "no conflict";
  const std::string merged = readFile(home.dataFile());
  ASSERT_NE(merged.find("<<<<<<<"), std::string::npos) << merged;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gamma"}, {"new"}, {"-c", "base"}}) {
    RunResult r = runTicktrack(home, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Error loading stopwatches: " + home.dataFile() + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("; it holds a merge's conflict marks from line 3: merge the two sides "
                         "into one mapping by hand\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(readFile(home.dataFile()), merged);
}

}  // namespace
