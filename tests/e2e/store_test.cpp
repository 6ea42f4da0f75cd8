// Start-up and the data file: where it lives, and saves that keep it whole.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include "e2e/harness.h"
#include "instant_at.h"
#include "store/json.h"
#include "store/lock.h"

using namespace store;

namespace {

constexpr uid_t otherUid = 65534;

// Runs the child as an unprivileged uid, so file permissions hold even when
// the tests run as root.
void becomeOtherUser() {
  if (setgroups(0, nullptr) != 0 || setgid(otherUid) != 0 || setuid(otherUid) != 0) _exit(125);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A file of that length that holds no blocks.
void sparseFile(const std::string& path, long long size) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.isOpen() || ftruncate(fd.get(), size) != 0) ADD_FAILURE() << "sparse file " << path;
}

TEST(StartUpTest, NoUserEntryEndsWithStatusOne) {
  ScratchHome home;
  home.setEntries({});
  const std::string line =
      "Error getting user home directory: user: unknown userid " + std::to_string(getuid()) + "\n";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"work"}, {"-t", "1s"}}) {
    RunResult r = runTicktrack(home, args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, line) << testing::PrintToString(args);
  }
  EXPECT_FALSE(fileExists(home.configDir()));
}

// A user lookup that answers ERANGE whatever the buffer: the buffer grows
// to a bound and the lookup fails with status 1, rather than taking all
// memory until the program aborts.
TEST(StartUpTest, LookupThatAlwaysWantsMoreRoomFails) {
  ScratchHome home;
  // Limited, so that a lookup without the bound ends soon (status 134).
  RunOptions o = withFaults(home, "userlookup=" + std::to_string(ERANGE));
  o.inChild = withAddressSpaceLimit(size_t{1} << 30).inChild;
  RunResult r = runTicktrack(home, {"work"}, o);
  ASSERT_TRUE(fired(home, "userlookup"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error getting user home directory: user: lookup userid " +
                       std::to_string(getuid()) + ": numerical result out of range\n");
  EXPECT_FALSE(fileExists(home.configDir()));
}

TEST(StartUpTest, HomeComesFromTheUserDatabaseNotTheEnvironment) {
  ScratchHome home;  // runs with HOME set to another directory
  EXPECT_EQ(runTicktrack(home, {"work"}).out, "");
  EXPECT_TRUE(fileExists(home.dataFile()));
  EXPECT_FALSE(fileExists(home.root + "/not-the-home"));
}

// A home field that is not an absolute path is a failed lookup: every
// command ends with the error, and nothing is written anywhere, neither in
// the working directory nor beside the home it names.
TEST(StartUpTest, EmptyOrRelativeHomeIsAFailedLookup) {
  const std::string account = "Error getting user home directory: user: userid " +
                              std::to_string(getuid()) + ": the home directory ";
  const std::pair<std::string, std::string> homes[] = {
      {"", account + "field is empty\n"},
      {"home", account + "'home' is not an absolute path\n"},
      {"./rel/home", account + "'./rel/home' is not an absolute path\n"},
  };
  for (const auto& [field, line] : homes) {
    ScratchHome home;
    home.setEntries({{getuid(), field}});
    std::string cwd = home.root + "/cwd";
    mkdir(cwd.c_str(), 0755);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"work"}, {"-c", "work"}, {"-h"}, {"-t", "1ms"}, {}}) {
      SCOPED_TRACE(testing::PrintToString(field) + " " + testing::PrintToString(args));
      RunResult r = runTicktrack(home, args, inDirectory(cwd));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, line);
    }
    EXPECT_EQ(listDirectory(cwd), std::vector<std::string>{});
    EXPECT_EQ(listDirectory(home.root),
              (std::vector<std::string>{"cwd", "group", "home", "passwd"}));
    EXPECT_EQ(listDirectory(home.home), std::vector<std::string>{});
  }
}

// With home /, where an account other than root cannot make /.config, a
// start names that step, the cause; what never touches the file goes on.
TEST(StartUpTest, ConfigThatCannotBeMadeIsNamedByTheSave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run ticktrack as another uid";
  if (fileExists("/.config")) GTEST_SKIP() << "/.config is there on this machine";
  ScratchHome home;
  home.setEntries({{otherUid, "/"}});
  RunOptions asOther = withChildSetup(becomeOtherUser);
  asOther.binary = home.binaryCopy();
  RunResult r = runTicktrack(home, {"work"}, asOther);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error saving stopwatches: mkdir /.config: permission denied\n");
  r = runTicktrack(home, {"-c", "work"}, asOther);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Stopwatch 'work' does not exist.\n");
  r = runTicktrack(home, {"-h"}, asOther);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText);
  r = runTicktrack(home, {"-t", "1ms"}, asOther);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fileExists("/.config"));
}

TEST(StartUpTest, MissingHomeIsCreatedWithConfig) {
  ScratchHome home;
  std::string missing = home.root + "/new/home";
  home.setEntries({{getuid(), missing}});
  RunResult r = runTicktrack(home, {"-h"}, withChildSetup([] { umask(0); }));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText);
  for (const std::string& dir : {home.root + "/new", missing, missing + "/.config"})
    EXPECT_EQ(modeOf(dir), 0755u) << dir;
  EXPECT_FALSE(fileExists(missing + "/.config/.stopwatches"));

  // The umask applies as usual.
  std::string other = home.root + "/other";
  home.setEntries({{getuid(), other}});
  runTicktrack(home, {"-h"}, withChildSetup([] { umask(077); }));
  EXPECT_EQ(modeOf(other + "/.config"), 0700u);
}

TEST(StartUpTest, ConfigAsARegularFileIsLeftAlone) {
  ScratchHome home;
  writeFile(home.configDir(), "mine");
  RunResult r = runTicktrack(home, {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText);
  EXPECT_EQ(readFile(home.configDir()), "mine");

  r = runTicktrack(home, {"work"});
  EXPECT_EQ(r.out, "Error saving stopwatches: open " + home.dataFile() + ": not a directory\n");
  EXPECT_EQ(readFile(home.configDir()), "mine");
}

TEST(DataFileTest, LoadErrorsNameTheOperationAndPath) {
  ScratchHome home;
  mkdir(home.configDir().c_str(), 0755);
  mkdir(home.dataFile().c_str(), 0755);
  RunResult r = runTicktrack(home, {"work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error loading stopwatches: read " + home.dataFile() + ": is a directory\n");
}

TEST(DataFileTest, SaveKeepsPermissionsAndReplacesWhole) {
  ScratchHome home;
  home.writeData("{}");
  chmod(home.dataFile().c_str(), 0640);
  ino_t before = inodeOf(home.dataFile());
  EXPECT_EQ(runTicktrack(home, {"work"}).out, "");
  EXPECT_EQ(modeOf(home.dataFile()), 0640u);
  EXPECT_NE(inodeOf(home.dataFile()), before);  // replaced, not truncated
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());

  // A new file is 0644 before the umask.
  ScratchHome fresh;
  runTicktrack(fresh, {"work"}, withChildSetup([] { umask(0); }));
  EXPECT_EQ(modeOf(fresh.dataFile()), 0644u);
}

TEST(DataFileTest, SymbolicAndHardLinksStayAsSetUp) {
  ScratchHome home;
  mkdir(home.configDir().c_str(), 0755);
  std::string target = home.root + "/synced.json";
  writeFile(target, "{}");
  ASSERT_EQ(symlink(target.c_str(), home.dataFile().c_str()), 0);
  EXPECT_EQ(runTicktrack(home, {"work"}).out, "");
  struct stat st{};
  ASSERT_EQ(lstat(home.dataFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(findStopwatch(decodeFile(target), "work"), nullptr);

  ScratchHome linked;
  std::string other = linked.root + "/other-name";
  linked.writeData("{}");
  ASSERT_EQ(link(linked.dataFile().c_str(), other.c_str()), 0);
  EXPECT_EQ(runTicktrack(linked, {"work"}).out, "");
  EXPECT_EQ(inodeOf(linked.dataFile()), inodeOf(other));
  EXPECT_NE(findStopwatch(decodeFile(other), "work"), nullptr);
}

TEST(DataFileTest, SaveFailingPartWayLeavesTheFileAsItWas) {
  ScratchHome home;
  const std::string before = dataFileText(1000);
  home.writeData(before);
  // Files may grow to 4 KiB only, and a write past that fails with EFBIG
  // instead of killing the process.
  RunResult r = runTicktrack(home, {"one-more"}, withChildSetup([] {
                               rlimit limit{4096, 4096};
                               setrlimit(RLIMIT_FSIZE, &limit);
                               signal(SIGXFSZ, SIG_IGN);
                             }));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error saving stopwatches: write " + home.dataFile() + ": file too large\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

// A save changes no file but the data file, whatever else is beside it,
// under any name a save of its own might have used.
TEST(DataFileTest, OtherFilesBesideItAreNeverTouched) {
  ScratchHome home;
  home.writeData("{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}");
  writeFile(home.dataFile() + ".new", "precious");
  mkdir((home.dataFile() + ".new.d").c_str(), 0755);
  // Like the names a save gives its new files, but not as it prints them.
  for (const char* name : {".new-2024-06-30", ".new-0-01-2"})
    writeFile(home.dataFile() + name, "precious");
  ScratchHome withDirectory;
  withDirectory.writeData("{}");
  mkdir((withDirectory.dataFile() + ".new").c_str(), 0755);
  for (ScratchHome* h : {&home, &withDirectory}) {
    std::vector<std::string> before = listDirectory(h->configDir());
    before.insert(before.begin() + 1, ".stopwatches.lock");
    EXPECT_EQ(runTicktrack(*h, {"b"}).out, "");
    EXPECT_NE(findStopwatch(decodeFile(h->dataFile()), "b"), nullptr);
    EXPECT_EQ(listDirectory(h->configDir()), before);
  }
  EXPECT_EQ(readFile(home.dataFile() + ".new"), "precious");
}

// The data file bind-mounted from elsewhere, as containers and some dotfile
// set-ups have it: it cannot be renamed over, so it is written in place and
// the mount stays.
class BindMountTest : public testing::Test {
 protected:
  void SetUp() override {
    source = home.root + "/bound.json";
    writeFile(source, "{}");
    home.writeData("");
    mount = std::make_unique<BindMount>(source, home.dataFile());
    if (!mount->ok()) GTEST_SKIP() << "cannot make a bind mount here (needs root and unshare)";
  }
  RunOptions inNamespace() const { return mount->inNamespace(); }
  bool mounted() const { return mount->mounted(); }

  ScratchHome home;
  std::string source;
  std::unique_ptr<BindMount> mount;
};

TEST_F(BindMountTest, StartAndRemovalSaveInPlace) {
  ASSERT_TRUE(mounted());
  RunResult r = runTicktrack(home, {"work"}, inNamespace());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(findStopwatch(decodeFile(source), "work"), nullptr);
  r = runTicktrack(home, {"-c", "work"}, inNamespace());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(source), "{}");
  EXPECT_TRUE(mounted());
  // Outside the namespace the data file is the one it covers, untouched.
  EXPECT_EQ(readFile(home.dataFile()), "");
}

// A data file that is not a regular file, or too large to load, is one
// load error at once: no wait on a FIFO, no abort, nothing on standard
// error, and the file is left as it is.
TEST(LoadTest, OddFilesGiveOneLineAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const ScratchHome&)> make;
    std::string text;  // the error text after the path
    RunOptions options;
  };
  const RunOptions limited = withAddressSpaceLimit(size_t{256} << 20);
  std::vector<Case> cases = {
      {"FIFO",
       [](const ScratchHome& h) { EXPECT_EQ(mkfifo(h.dataFile().c_str(), 0644), 0); },
       "not a regular file",
       {}},
      {"symbolic link to /dev/zero",
       [](const ScratchHome& h) { EXPECT_EQ(symlink("/dev/zero", h.dataFile().c_str()), 0); },
       "not a regular file",
       {}},
      {"socket",
       [](const ScratchHome& h) { EXPECT_EQ(mknod(h.dataFile().c_str(), S_IFSOCK | 0644, 0), 0); },
       "not a regular file",
       {}},
      {"sparse 4 GiB file", [](const ScratchHome& h) { sparseFile(h.dataFile(), 4LL << 30); },
       "file too large", limited},
  };
#ifndef TICKTRACK_SANITIZED
  cases.push_back({"600 MiB file in 256 MiB of memory",
                   [](const ScratchHome& h) { sparseFile(h.dataFile(), 600LL << 20); },
                   "cannot allocate memory", limited});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchHome home;
    mkdir(home.configDir().c_str(), 0755);
    c.make(home);
    struct stat before{};
    ASSERT_EQ(lstat(home.dataFile().c_str(), &before), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"f1"}, {"-c", "f1"}}) {
      auto start = std::chrono::steady_clock::now();
      RunResult r = runTicktrack(home, args, c.options);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Error loading stopwatches: read " + home.dataFile() + ": " + c.text + "\n");
      EXPECT_EQ(r.err, "");
    }
    struct stat after{};
    ASSERT_EQ(lstat(home.dataFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// Makes the clocks the lock's wait is measured on jump an hour ahead 300 ms
// into the run, so a wait past its bound takes a moment.
RunOptions withWaitRunningOut() {
  RunOptions o;
  o.preload = CLOCK_SHIM_LIBRARY;
  o.env = {"TICKTRACK_CLOCK_JUMP=suspend", "TICKTRACK_CLOCK_JUMP_AFTER_MS=300",
           "TICKTRACK_CLOCK_JUMP_SECONDS=3600"};
  return o;
}

// A command that cannot have the lock within its bound changes nothing and
// says so; what needs no change (a view, a removal of a missing name) still
// works.
TEST(LockTest, StalledPastTheBoundChangesNothing) {
  ScratchHome home;
  const std::string before = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
  home.writeData(before);
  FileDescriptor held = holdLock(home);
  ASSERT_TRUE(held.isOpen());
  const std::string refused = "Error saving stopwatches: lock " + home.dataFile() +
                              ": another command has held it for 60 s without letting go\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"new"}, refused},
      {{"-c", "a"}, refused},
      {{"-c", "missing"}, "Stopwatch 'missing' does not exist.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = runTicktrack(home, c.args, withWaitRunningOut());
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  RunningTicktrack view = startTicktrack(home, {"a"}, withWaitRunningOut());
  EXPECT_TRUE(readUntil(
      view, [](const std::string& out) { return out.find('\r', 1) != std::string::npos; }, 5'000))
      << view.out;
  EXPECT_EQ(interrupt(view, SIGINT), 0);
  EXPECT_EQ(readFile(home.dataFile()), before);
}

// A lock file that another account made (in a .config anyone may write)
// could be held by that account: it is refused, and nothing changes.
TEST(LockTest, LockFileOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another uid";
  ScratchHome home;
  home.writeData("{}");
  chmod(home.configDir().c_str(), 01777);
  const std::string lock = lockPath(home.dataFile());
  writeFile(lock, "");
  ASSERT_EQ(chown(lock.c_str(), otherUid, otherUid), 0);
  RunResult r = runTicktrack(home, {"new"});
  EXPECT_EQ(r.out, "Error saving stopwatches: lock " + home.dataFile() + ": " + lock +
                       " is not the account's own file\n");
  EXPECT_EQ(readFile(home.dataFile()), "{}");
}

// Another account holding a lock on everything of the account's it can open
// (the old lock on .config among them) delays nothing: the lock file is the
// account's alone.
TEST(LockTest, AnotherAccountCannotHoldTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another uid";
  ScratchHome home;
  home.writeData("{}");
  ASSERT_EQ(runTicktrack(home, {"first"}).out, "");  // makes the lock file
  HoldingChild holder([&]() -> char {
    becomeOtherUser();
    char held = 0;
    for (const std::string& path : listDirectory(home.configDir())) {
      int fd = open((home.configDir() + "/" + path).c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    int dir = open(home.configDir().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0) ++held;
    return held;
  });
  EXPECT_EQ(holder.reported(), 2);  // .config and the data file; not the lock file
  auto start = std::chrono::steady_clock::now();
  RunResult r = runTicktrack(home, {"second"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(decodeFile(home.dataFile()).size(), 2u);
  RecordProperty(
      "start_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

class PermissionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run ticktrack as another uid";
    home.setEntries({{otherUid, home.home}});
    mkdir(home.configDir().c_str(), 0755);
  }
  // Runs as the other uid, from a copy of the binary it can reach.
  RunOptions asOtherUser() {
    RunOptions o = withChildSetup(becomeOtherUser);
    o.binary = home.binaryCopy();
    return o;
  }
  ScratchHome home;
};

TEST_F(PermissionTest, UnwritableFileIsReportedAndKept) {
  const std::string before = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
  writeFile(home.dataFile(), before);
  RunResult r = runTicktrack(home, {"work"}, asOtherUser());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error saving stopwatches: open " + home.dataFile() + ": permission denied\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

TEST_F(PermissionTest, ReadOnlyFileInAWritableDirectoryIsNotReplaced) {
  const std::string before = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
  writeFile(home.dataFile(), before);
  ASSERT_EQ(chown(home.configDir().c_str(), otherUid, otherUid), 0);
  ASSERT_EQ(chown(home.dataFile().c_str(), otherUid, otherUid), 0);
  chmod(home.dataFile().c_str(), 0444);
  RunResult r = runTicktrack(home, {"work"}, asOtherUser());
  EXPECT_EQ(r.out, "Error saving stopwatches: open " + home.dataFile() + ": permission denied\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

TEST_F(PermissionTest, UnreadableFileBlocksTheCommands) {
  writeFile(home.dataFile(), "{}");
  chmod(home.dataFile().c_str(), 0600);
  for (const auto& args : std::vector<std::vector<std::string>>{{"work"}, {"-c", "work"}}) {
    RunResult r = runTicktrack(home, args, asOtherUser());
    EXPECT_EQ(r.out,
              "Error loading stopwatches: open " + home.dataFile() + ": permission denied\n");
  }
}

TEST_F(PermissionTest, DirectoryRefusingNewFilesIsWrittenInPlace) {
  writeFile(home.dataFile(), "{}");
  chmod(home.dataFile().c_str(), 0666);
  chmod(home.configDir().c_str(), 0555);
  ino_t before = inodeOf(home.dataFile());
  RunResult r = runTicktrack(home, {"work"}, asOtherUser());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(inodeOf(home.dataFile()), before);
  EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "work"), nullptr);
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner ownerOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A save keeps the data file's owner, group and mode: a replacement is
// given them, and where it cannot be (a file another uid owns), the file is
// written in place.
TEST_F(PermissionTest, ForeignOwnerIsKept) {
  const std::string before = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
  for (bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "saved by root, file of uid 12345"
                        : "saved by another uid, file of root");
    writeFile(home.dataFile(), before);
    // Each round's lock file is its own account's.
    unlink(lockPath(home.dataFile()).c_str());
    if (asRoot) {
      home.setEntries({{getuid(), home.home}});
      ASSERT_EQ(chown(home.dataFile().c_str(), 12345, 23456), 0);
    } else {
      home.setEntries({{otherUid, home.home}});
      ASSERT_EQ(chown(home.dataFile().c_str(), 0, 0), 0);
      ASSERT_EQ(chown(home.configDir().c_str(), otherUid, otherUid), 0);
    }
    chmod(home.dataFile().c_str(), 0666);
    Owner owner = ownerOf(home.dataFile());
    ino_t inode = inodeOf(home.dataFile());
    RunResult r = runTicktrack(home, {"work"}, asRoot ? RunOptions{} : asOtherUser());
    EXPECT_EQ(r.out, "");
    Owner now = ownerOf(home.dataFile());
    EXPECT_EQ(now.uid, owner.uid);
    EXPECT_EQ(now.gid, owner.gid);
    EXPECT_EQ(now.mode, 0666u);
    if (!asRoot) {
      EXPECT_EQ(inodeOf(home.dataFile()), inode);
    }
    Stopwatches s = decodeFile(home.dataFile());
    EXPECT_EQ(s.size(), 2u);
    EXPECT_NE(findStopwatch(s, "work"), nullptr);
    EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  }
}

// Bursts of changing commands at once, as a script that starts each in the
// background makes them: every command that ends silently with status 0 has
// its change in the file afterwards, and nothing else is left beside it.
struct BurstCase {
  const char* what;
  int starts;
  int removals;        // of names the file held before
  std::string faults;  // for the fault shim; none when empty
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.what; }

class ConcurrencyTest : public testing::TestWithParam<BurstCase> {};

TEST_P(ConcurrencyTest, EveryReportedChangeIsInTheFile) {
  const BurstCase& c = GetParam();
  ScratchHome home;
  Stopwatches before;
  for (int i = 0; i < c.removals; ++i)
    setStopwatch(before, "old" + std::to_string(i), instantAt(1'700'000'000));
  Result<std::string> text = encodeStopwatches(before);
  ASSERT_TRUE(text.ok());
  home.writeData(text.value);
  const RunOptions options = c.faults.empty() ? RunOptions{} : withFaults(home, c.faults);
  std::vector<RunningTicktrack> runs;
  for (int i = 0; i < c.starts || i < c.removals; ++i) {
    if (i < c.starts) runs.push_back(startTicktrack(home, {"new" + std::to_string(i)}, options));
    if (i < c.removals)
      runs.push_back(startTicktrack(home, {"-c", "old" + std::to_string(i)}, options));
  }
  for (RunningTicktrack& t : runs) {
    ASSERT_GE(t.pid, 0);
    EXPECT_EQ(waitForEnd(t, 200'000), 0);
    EXPECT_EQ(t.out, "");
  }
  Stopwatches after = decodeFile(home.dataFile());
  EXPECT_EQ(after.size(), static_cast<size_t>(c.starts));
  for (int i = 0; i < c.starts; ++i)
    EXPECT_NE(findStopwatch(after, "new" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  if (!c.faults.empty()) {
    EXPECT_TRUE(fired(home, c.faults.substr(0, c.faults.find('='))));
  }
}

INSTANTIATE_TEST_SUITE_P(Bursts, ConcurrencyTest,
                         testing::Values(BurstCase{"starts_1500", 1500, 0, ""},
                                         BurstCase{"starts_1500_removals_300", 1500, 300, ""},
                                         BurstCase{"starts_300_fsync_8ms", 300, 0, "slowfsync=8"}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
