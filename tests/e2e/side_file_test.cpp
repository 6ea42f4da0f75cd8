// What a user meets around an in-place save: a side file left by a crash
// against their later edits, odd files at its name, a full disk without
// fallocate, no free inode, and a lock file removed or replaced while
// another command holds its turn.
#include "store/side_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "e2e/harness.h"
#include "store/json.h"
#include "store/lock.h"

using namespace store;

namespace {

const char lunch[] = "2021-06-01T00:00:00Z";

// The data file's text with one more entry.
std::string withEntry(const std::string& text, const std::string& name, const char* at) {
  Stopwatches s = decodeStopwatches(text).value;
  Stopwatches one = decodeStopwatches("{\"x\": \"" + std::string(at) + "\"}").value;
  setStopwatch(s, name, findStopwatch(one, "x")->start);
  return encodeStopwatches(s).value;
}

// A complete side file for the file at path, as a start killed just before
// it removed its side file leaves it: the file holds the new content.
void leaveSideFile(const ScratchHome& home, const std::string& path) {
  const std::string before = readFile(path);
  const std::string after = withEntry(before, "killed", "2024-01-01T00:00:00Z");
  ASSERT_EQ(writeSideFile(sideFilePath(home.dataFile()), bindingOf(path), after, before), 0);
  ASSERT_TRUE(overwriteFile(path, after));
}

struct EditCase {
  const char* what;
  // The user's edit of the file at path (the data file's target), adding
  // lunch; returns the file that then holds the data.
  std::function<std::string(const ScratchHome&, const std::string& path)> edit;
};

const EditCase editCases[] = {
    {"edit_in_place",
     [](const ScratchHome&, const std::string& path) {
       std::string text = withEntry(readFile(path), "lunch", lunch);
       EXPECT_TRUE(overwriteFile(path, text));
       return path;
     }},
    {"edit_by_mv",
     [](const ScratchHome&, const std::string& path) {
       writeFile(path + ".edit", withEntry(readFile(path), "lunch", lunch));
       EXPECT_EQ(rename((path + ".edit").c_str(), path.c_str()), 0);
       return path;
     }},
    {"link_pointed_elsewhere",
     [](const ScratchHome& h, const std::string& path) {
       const std::string other = h.root + "/other.json";
       writeFile(other, withEntry(readFile(path), "lunch", lunch));
       EXPECT_EQ(unlink(h.dataFile().c_str()), 0);
       EXPECT_EQ(symlink(other.c_str(), h.dataFile().c_str()), 0);
       return other;
     }},
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class StaleSideFileTest : public testing::TestWithParam<EditCase> {};

// A side file left by a crash, then an edit of the user's: the next
// command keeps the edit and the side file goes.
TEST_P(StaleSideFileTest, NeverOverwritesTheUsersEdit) {
  ScratchHome home;
  mkdir(home.configDir().c_str(), 0755);
  // The data file has a second name (a synced copy): saves are in place.
  const std::string target = home.root + "/synced.json";
  writeFile(target, dataFileText(20));
  ASSERT_EQ(link(target.c_str(), (target + ".2").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), home.dataFile().c_str()), 0);
  leaveSideFile(home, target);
  const std::string edited = GetParam().edit(home, target);
  const std::string before = readFile(target);

  EXPECT_EQ(runTicktrack(home, {"started"}).out, "");
  Stopwatches now = decodeFile(edited);
  const Stopwatch* found = findStopwatch(now, "lunch");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->start.wallSeconds, 1'622'505'600);
  EXPECT_NE(findStopwatch(now, "started"), nullptr);
  EXPECT_FALSE(fileExists(sideFilePath(home.dataFile())));
  if (edited != target) {
    EXPECT_EQ(readFile(target), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, StaleSideFileTest, testing::ValuesIn(editCases),
                         [](const auto& test) { return std::string(test.param.what); });

// A side file whose content is not a mapping, or none, or one too large to
// be one, is no side file at all: commands work, and it goes.
TEST(OddSideFileTest, IsIgnoredAndRemoved) {
  const RunOptions limited = withAddressSpaceLimit(size_t{1} << 30);
  for (const char* content : {"[]", "", "sparse"}) {
    SCOPED_TRACE(content);
    ScratchHome home;
    const std::string before = dataFileText(3);
    home.writeData(before);
    const std::string side = sideFilePath(home.dataFile());
    if (std::string(content) == "sparse") {
      FileDescriptor fd(open(side.c_str(), O_WRONLY | O_CREAT, 0600));
      ASSERT_EQ(ftruncate(fd.get(), off_t{3} << 29), 0);  // 1.5 GiB
    } else {
      ASSERT_EQ(writeSideFile(side, bindingOf(home.dataFile()), content, before), 0);
    }
    EXPECT_EQ(runTicktrack(home, {"-c", "missing"}, limited).out,
              "Stopwatch 'missing' does not exist.\n");
    EXPECT_EQ(runTicktrack(home, {"started"}, limited).out, "");
    EXPECT_EQ(decodeFile(home.dataFile()).size(), 4u);
    EXPECT_FALSE(fileExists(side));
  }
}

// A FIFO at the data file's place with a complete side file: the load
// error that names the data file, at once, and nothing waits.
TEST(OddSideFileTest, FifoAtTheDataFileGivesTheLoadError) {
  ScratchHome home;
  home.writeData(dataFileText(3));
  ASSERT_EQ(writeSideFile(sideFilePath(home.dataFile()), bindingOf(home.dataFile()),
                          dataFileText(4), dataFileText(3)),
            0);
  ASSERT_EQ(unlink(home.dataFile().c_str()), 0);
  ASSERT_EQ(mkfifo(home.dataFile().c_str(), 0644), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"x"}, {"-c", "x"}}) {
    RunResult r = runTicktrack(home, args);
    EXPECT_EQ(r.status, 1) << "killed after 10 s (-1) if it waited";
    EXPECT_EQ(r.out,
              "Error loading stopwatches: read " + home.dataFile() + ": not a regular file\n");
  }
}

// A small ext3 file system (no fallocate) mounted at the home directory,
// made with mkfs's extra options; not ok where loop mounts are refused.
class SmallFileSystem {
 public:
  SmallFileSystem(const ScratchHome& home, const std::string& options) : dir_(home.home) {
    const std::string image = home.root + "/fs.img";
    std::string make = "truncate -s 2M " + image + " && mkfs.ext3 -q -F " + options + " " + image +
                       " >/dev/null 2>&1 && mount -o loop " + image + " " + dir_ +
                       " >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills the file system at dir: its blocks (one large file), or its inodes
// (empty files).
void fillBlocks(const std::string& dir) {
  FileDescriptor fd(open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644));
  std::string block(4096, 'x');
  while (write(fd.get(), block.data(), block.size()) > 0) {
  }
  while (write(fd.get(), block.data(), 1) > 0) {
  }
}

void fillInodes(const std::string& dir) {
  mkdir((dir + "/fill").c_str(), 0755);
  for (int i = 0;; ++i) {
    FileDescriptor fd(open((dir + "/fill/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    if (!fd.isOpen()) break;
  }
}

// A full disk without fallocate: a start that needs more room fails before
// it changes a byte of the file, and the file keeps loading.
TEST(FullDiskTest, InPlaceSaveWithoutFallocateNeverTears) {
  ScratchHome home;
  SmallFileSystem fs(home, "-b 1024");
  if (!fs.ok())
    GTEST_SKIP() << "cannot loop-mount an ext3 image here (needs root and loop devices)";
  home.writeData(dataFileText(200));
  ASSERT_EQ(link(home.dataFile().c_str(), (home.home + "/copy").c_str()), 0);
  EXPECT_EQ(runTicktrack(home, {"first"}).out, "");  // the lock file made while there is room
  const std::string before = readFile(home.dataFile());
  fillBlocks(home.home);
  RunResult r = runTicktrack(home, {std::string(3000, 'n')});
  EXPECT_EQ(r.out, "Error saving stopwatches: allocate " + home.dataFile() +
                       ": no space left on device\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(runTicktrack(home, {"-c", "missing"}).out, "Stopwatch 'missing' does not exist.\n");
}

// Free blocks but no free inode: the lock file cannot be made, so the data
// file itself is locked, and the start is written in place.
TEST(FullDiskTest, NoFreeInodeStillStarts) {
  ScratchHome home;
  SmallFileSystem fs(home, "-N 16");
  if (!fs.ok())
    GTEST_SKIP() << "cannot loop-mount an ext3 image here (needs root and loop devices)";
  home.writeData(dataFileText(20));
  fillInodes(home.home);
  EXPECT_EQ(runTicktrack(home, {"started"}).out, "");
  EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "started"), nullptr);
  EXPECT_FALSE(fileExists(lockPath(home.dataFile())));
}

// Waits until the process has stopped (SIGSTOP); false after timeoutMs.
bool waitUntilStopped(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (got == pid && WIFSTOPPED(status)) return true;
    if (got == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A lock file removed, or replaced by a copy, while a stopped command has
// its turn: the next command takes the lock on the new file, and the
// stopped one, resumed, finds that its lock no longer holds the name and
// takes its turn again. Both changes are kept.
TEST(LockFileTest, RemovedOrReplacedWhileHeldLosesNoChange) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    ScratchHome home;
    home.writeData("{}");
    EXPECT_EQ(runTicktrack(home, {"first"}).out, "");
    const std::string lock = lockPath(home.dataFile());
    RunningTicktrack x = startTicktrack(home, {"x"}, withFaults(home, "flockstop"));
    ASSERT_TRUE(waitUntilStopped(x.pid, 10'000)) << testing::PrintToString(firedFaults(home));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    if (replaced) writeFile(lock, "");
    EXPECT_EQ(runTicktrack(home, {"y"}).out, "");
    kill(x.pid, SIGCONT);
    EXPECT_EQ(waitForEnd(x, 10'000), 0);
    EXPECT_EQ(x.out, "");
    Stopwatches now = decodeFile(home.dataFile());
    EXPECT_NE(findStopwatch(now, "x"), nullptr);
    EXPECT_NE(findStopwatch(now, "y"), nullptr);
  }
}

// While another command holds its turn and does not let go, what changes
// nothing does not wait: a view draws at once, and the removal of a name
// that is not there reports at once.
TEST(LockFileTest, ViewsAndMissingRemovalsDoNotWait) {
  ScratchHome home;
  home.writeData("{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}");
  FileDescriptor held = holdLock(home);
  ASSERT_TRUE(held.isOpen());
  // runTicktrack ends a run after 10 s; a wait for the lock lasts 60 s.
  RunResult r = runTicktrack(home, {"-c", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Stopwatch 'missing' does not exist.\n");
  RunningTicktrack view = startTicktrack(home, {"a"});
  EXPECT_TRUE(readUntil(view, [](const std::string& out) { return !out.empty(); }, 10'000));
  EXPECT_EQ(interrupt(view, SIGINT), 0);
}

}  // namespace
