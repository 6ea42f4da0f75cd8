// Faults during a save, killed saves, and signals at random moments: the
// data file always holds a complete mapping, the old one or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <thread>

#include "e2e/harness.h"
#include "store/json.h"
#include "store/side_file.h"

using namespace store;

namespace {

// One fault, CALL=ERRNO (CALL may carry @SUFFIX, see fault_shim.c).
std::string fault(const char* call, int errnum) {
  return call + std::string("=") + std::to_string(errnum);
}

std::string faults(std::initializer_list<std::string> list) {
  std::string out;
  for (const std::string& f : list) out += (out.empty() ? "" : ",") + f;
  return out;
}

// The trace's record of a side file made during the run.
bool sideFileMade(const std::string& trace) {
  return trace.find(".stopwatches.journal\n") != std::string::npos;
}

// Which way a save ended.
enum class Path {
  failed,    // an error, the old file byte for byte, same inode
  replaced,  // the new mapping in a new file
  inPlace,   // the new mapping in the same file
};

struct FaultCase {
  const char* what;
  std::string faults;
  const char* fires;  // the call whose fault must be reported
  const char* op;     // the operation the message names; null when none
  Path path;
  bool sideFile = false;  // whether the save made (opened) a side file
  std::function<bool(const ScratchHome&)> prepare = {};  // false: cannot here
  // What the configuration directory holds afterwards, when not the data
  // file and its lock file.
  std::vector<std::string> left = {};
};

// A data file owned by another account: its new file must be given that
// owner (fchown). Needs root.
bool foreignOwner(const ScratchHome& h) {
  return getuid() == 0 && chown(h.dataFile().c_str(), 12345, 23456) == 0;
}

// A data file with an extended attribute, which its new file must get too.
bool withAttribute(const ScratchHome& h) {
  return setxattr(h.dataFile().c_str(), "user.kept", "1", 1, 0) == 0;
}

bool fifoAtSideFile(const ScratchHome& h) {
  return mkfifo(sideFilePath(h.dataFile()).c_str(), 0600) == 0;
}

const std::string busy = fault("rename", EBUSY);  // a mount point: in place

// Each step of a save with an errno of each class that the save's table
// treats differently, and what the table says comes of it.
const FaultCase faultCases[] = {
    // Replacing.
    {"create_EIO", fault("create", EIO), "create", "open", Path::failed},
    // No inode for a new file, or a directory that refuses one: in place,
    // where the side file cannot be made either.
    {"create_ENOSPC", fault("create", ENOSPC), "create", nullptr, Path::inPlace},
    {"create_EDQUOT", fault("create", EDQUOT), "create", nullptr, Path::inPlace},
    {"create_EACCES", fault("create", EACCES), "create", nullptr, Path::inPlace},
    // A file system without unnamed files: a fresh name of its own.
    {"tmpfile_EOPNOTSUPP", fault("tmpfile", EOPNOTSUPP), "tmpfile", nullptr, Path::replaced},
    {"tmpfile_EISDIR", fault("tmpfile", EISDIR), "tmpfile", nullptr, Path::replaced},
    {"fchown_EPERM", fault("fchown", EPERM), "fchown", nullptr, Path::inPlace, true, foreignOwner},
    {"fchmod_EIO", fault("fchmod", EIO), "fchmod", "chmod", Path::failed},
    {"fsetxattr_EPERM", fault("fsetxattr", EPERM), "fsetxattr", nullptr, Path::inPlace, true,
     withAttribute},
    // No room for a second copy: in place, where every write fails too.
    {"write_ENOSPC", fault("write", ENOSPC), "write", "write", Path::failed, true},
    {"partial_ENOSPC", fault("partial", ENOSPC), "partial", "write", Path::failed, true},
    {"write_EIO", fault("write", EIO), "write", "write", Path::failed},
    {"fsync_EIO", fault("fsync", EIO), "fsync", "sync", Path::failed},
    // In place, the side file's sync fails as well (the write goes on
    // unprotected), and then the data file's: the content before is put
    // back, and the save fails.
    {"fsync_ENOSPC", fault("fsync", ENOSPC), "fsync", "sync", Path::failed, true},
    {"link_ENOSPC", fault("link", ENOSPC), "link", nullptr, Path::inPlace, true},
    {"link_EIO", fault("link", EIO), "link", "link", Path::failed},
    {"rename_EIO", fault("rename", EIO), "rename", "rename", Path::failed},
    // The data file cannot be renamed over (a mount point): in place.
    {"rename_EBUSY", busy, "rename", nullptr, Path::inPlace, true},
    {"rename_EXDEV", fault("rename", EXDEV), "rename", nullptr, Path::inPlace, true},
    // The new file is closed before the rename: a failed close is a failed
    // write, and the file keeps its content. A directory sync that fails
    // after the rename, on a local disk, is the device's: the save fails,
    // saying that the file holds the new content.
    {"close_EIO", fault("close", EIO), "close", "close", Path::failed},
    {"dirsync_EIO", fault("dirsync", EIO), "dirsync", "sync", Path::replaced},
    // In place: a file system that cannot reserve space has the growth
    // written instead.
    {"create_EACCES_fallocate_EOPNOTSUPP",
     faults({fault("create", EACCES), fault("fallocate", EOPNOTSUPP)}), "fallocate", nullptr,
     Path::inPlace},
    {"rename_EBUSY_fallocate_ENOSYS", faults({busy, fault("fallocate", ENOSYS)}), "fallocate",
     nullptr, Path::inPlace, true},
    // No room for the growth, however it is reserved: the file is left
    // byte for byte.
    {"create_EACCES_fallocate_ENOSPC",
     faults({fault("create", EACCES), fault("fallocate", ENOSPC)}), "fallocate", "allocate",
     Path::failed},
    {"create_ENOSPC_fallocate_ENOSPC",
     faults({fault("create", ENOSPC), fault("fallocate", ENOSPC)}), "fallocate", "allocate",
     Path::failed},
    {"write_ENOSPC_fallocate_ENOSPC", faults({fault("write", ENOSPC), fault("fallocate", ENOSPC)}),
     "fallocate", "allocate", Path::failed},
    {"rename_EBUSY_fallocate_EDQUOT", faults({busy, fault("fallocate", EDQUOT)}), "fallocate",
     "allocate", Path::failed},
    {"fallocate_EOPNOTSUPP_growth_ENOSPC",
     faults({fault("create", EACCES), fault("fallocate", EOPNOTSUPP),
             fault("write@.stopwatches", ENOSPC)}),
     "write", "allocate", Path::failed},
    // The side file: where it cannot be made for want of rights or room,
    // or its name is taken, the write goes on unprotected; other failures
    // fail the save before the data file is touched.
    {"side_file_open_EACCES", faults({busy, fault("create@.journal", EACCES)}), "create", nullptr,
     Path::inPlace},
    {"side_file_open_EIO", faults({busy, fault("create@.journal", EIO)}), "create", "open",
     Path::failed},
    {"side_file_write_ENOSPC", faults({busy, fault("write@.journal", ENOSPC)}), "write", nullptr,
     Path::inPlace, true},
    {"side_file_write_EIO", faults({busy, fault("write@.journal", EIO)}), "write", "write",
     Path::failed, true},
    {"side_file_fsync_EIO", faults({busy, fault("fsync@.journal", EIO)}), "fsync", "sync",
     Path::failed, true},
    {"side_file_name_taken",
     busy,
     "rename",
     nullptr,
     Path::inPlace,
     false,
     fifoAtSideFile,
     {".stopwatches", ".stopwatches.journal", ".stopwatches.lock"}},
    // The in-place write itself fails on a disk that fails every write (or
    // sync) of the data file: the content before cannot be written back
    // either, so the side file stays for the next command to roll back
    // with. The file holds the content before (the sync's failure: in the
    // page cache), and the save fails.
    {"overwrite_EIO",
     faults({busy, fault("write@.stopwatches", EIO)}),
     "write",
     "write",
     Path::failed,
     true,
     {},
     {".stopwatches", ".stopwatches.journal", ".stopwatches.lock"}},
    {"in_place_fsync_EIO",
     faults({busy, fault("fsync@.stopwatches", EIO)}),
     "fsync",
     "sync",
     Path::failed,
     true,
     {},
     {".stopwatches", ".stopwatches.journal", ".stopwatches.lock"}},
    // The lock file: where it cannot be made for want of room the data file
    // is locked instead; a file system without locks takes the turn to
    // commit as the lock.
    {"lock_open_ENOSPC",
     fault("create@.lock", ENOSPC),
     "create",
     nullptr,
     Path::replaced,
     false,
     {},
     {".stopwatches"}},
    {"lock_open_EIO",
     fault("create@.lock", EIO),
     "create",
     "lock",
     Path::failed,
     false,
     {},
     {".stopwatches"}},
    {"flock_ENOLCK", fault("flock", ENOLCK), "flock", nullptr, Path::replaced},
    {"flock_EIO", fault("flock", EIO), "flock", "lock", Path::failed},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class SaveFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SaveFaultTest, EndsAsTheTableSays) {
  const FaultCase& c = GetParam();
  ScratchHome home;
  const std::string before = dataFileText(200);
  home.writeData(before);
  if (c.prepare && !c.prepare(home)) GTEST_SKIP() << "cannot set the case up here";
  const ino_t inode = inodeOf(home.dataFile());
  RunOptions options = withFaults(home, c.faults);
  options.env.push_back("TICKTRACK_TRACE=" + home.root + "/trace");

  RunResult r = runTicktrack(home, {"new"}, options);
  EXPECT_TRUE(fired(home, c.fires)) << testing::PrintToString(firedFaults(home));
  EXPECT_EQ(r.status, c.op == nullptr ? 0 : 1);
  if (c.op == nullptr) {
    EXPECT_EQ(r.out, "");
  } else {
    // The message names the data file, whichever file the call was on,
    // and then the side file where the call was on that.
    std::string message = "Error saving stopwatches: " + std::string(c.op) + " " + home.dataFile();
    EXPECT_EQ(r.out.rfind(message, 0), 0u) << r.out;
    const std::string rest = r.out.substr(std::min(message.size(), r.out.size()));
    EXPECT_TRUE(rest.rfind(": ", 0) == 0 ||
                rest.rfind(" (its side file " + home.dataFile() + ".journal): ", 0) == 0)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  EXPECT_EQ(sideFileMade(readFile(home.root + "/trace")), c.sideFile);

  Result<Stopwatches> after = decodeStopwatches(readFile(home.dataFile()));
  ASSERT_EQ(after.error, "");
  if (c.path == Path::failed) {
    EXPECT_EQ(readFile(home.dataFile()), before);
  } else {
    EXPECT_EQ(after.value.size(), 201u);
  }
  if (c.path == Path::replaced) {
    EXPECT_NE(inodeOf(home.dataFile()), inode);
  } else {
    EXPECT_EQ(inodeOf(home.dataFile()), inode);
  }
  EXPECT_EQ(listDirectory(home.configDir()), c.left.empty() ? dataFileAndLock() : c.left);
}

INSTANTIATE_TEST_SUITE_P(Calls, SaveFaultTest, testing::ValuesIn(faultCases),
                         [](const auto& test) { return std::string(test.param.what); });

// A data file with a second hard link, reached directly or through a
// symbolic link, is written in place, the file keeping its inode; a refused
// reservation leaves it as it was, and where the file system cannot
// reserve, the growth is written first and the save goes on.
TEST(InPlaceReservationTest, LinkedFilesKeepTheirContent) {
  for (bool symbolic : {true, false}) {
    for (int errnum : {ENOSPC, EOPNOTSUPP}) {
      SCOPED_TRACE(std::string(symbolic ? "symbolic" : "hard") + " link, fallocate errno " +
                   std::to_string(errnum));
      ScratchHome home;
      mkdir(home.configDir().c_str(), 0755);
      const std::string target = home.root + "/synced.json";
      const std::string before = dataFileText(50);
      writeFile(target, before);
      if (symbolic) {
        ASSERT_EQ(link(target.c_str(), (target + ".2").c_str()), 0);
      }
      int rc = symbolic ? symlink(target.c_str(), home.dataFile().c_str())
                        : link(target.c_str(), home.dataFile().c_str());
      ASSERT_EQ(rc, 0);
      const ino_t inode = inodeOf(target);
      RunResult r = runTicktrack(home, {"new"}, withFaults(home, fault("fallocate", errnum)));
      EXPECT_TRUE(fired(home, "fallocate")) << testing::PrintToString(firedFaults(home));
      EXPECT_EQ(inodeOf(target), inode);
      if (errnum == ENOSPC) {
        EXPECT_EQ(r.out, "Error saving stopwatches: allocate " + home.dataFile() +
                             ": no space left on device\n");
        EXPECT_EQ(readFile(target), before);
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(decodeFile(target).size(), 51u);
      }
    }
  }
}

struct KillCase {
  const char* what;
  std::string faults;  // none when empty
  int kills;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.what; }

class KilledSaveTest : public testing::TestWithParam<KillCase> {};

// Saves killed at random moments: the data file is always the old or the
// new mapping, and whatever the kills left under the new files' names goes
// with the next save. The new file has a name only between its link and
// the rename, when it is already complete; without unnamed files, from its
// creation on.
TEST_P(KilledSaveTest, FileIsAlwaysTheOldOrTheNewMapping) {
  const KillCase& c = GetParam();
  ScratchHome home;
  home.writeData(dataFileText(20'000));
  const RunOptions options = c.faults.empty() ? RunOptions{} : withFaults(home, c.faults);
  size_t expected = 20'000;
  std::mt19937 random(12345);
  for (int i = 0; i < c.kills; ++i) {
    std::string name = "killed" + std::to_string(i);
    RunningTicktrack t = startTicktrack(home, {name}, options);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
    kill(t.pid, SIGKILL);
    waitForEnd(t, 5'000);

    Result<Stopwatches> now = decodeStopwatches(readFile(home.dataFile()));
    ASSERT_EQ(now.error, "") << "after kill " << i;
    if (findStopwatch(now.value, name)) ++expected;
    ASSERT_EQ(now.value.size(), expected) << "after kill " << i;
  }
  std::vector<std::string> left;
  for (const std::string& f : listDirectory(home.configDir())) {
    if (f == ".stopwatches" || f == ".stopwatches.lock") continue;
    EXPECT_EQ(f.rfind(".stopwatches.new-", 0), 0u) << f;
    left.push_back(f);
  }
  // A new file written within the lock's bound may be another machine's
  // save going on: the next save keeps it. One made later, past the bound,
  // takes it.
  EXPECT_EQ(runTicktrack(home, {"last"}, options).out, "");
  std::vector<std::string> kept = left;
  kept.insert(kept.end(), {".stopwatches", ".stopwatches.lock"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listDirectory(home.configDir()), kept);
  EXPECT_EQ(runTicktrack(home, {"later"}, withClockAhead(options, 120)).out, "");
  EXPECT_EQ(decodeFile(home.dataFile()).size(), expected + 2);
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  if (!c.faults.empty()) {
    EXPECT_TRUE(fired(home, "tmpfile"));
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledSaveTest,
                         testing::Values(KillCase{"unnamed_files", "", 60},
                                         KillCase{"without_unnamed_files",
                                                  fault("tmpfile", EOPNOTSUPP), 20}),
                         [](const auto& test) { return std::string(test.param.what); });

// Where the directory refuses new files, a save writes in place with no side
// file to finish it. A removal that shrinks the file, killed right before
// each of its writes, cuts and syncs in turn, leaves the old mapping or the
// new, never a torn file: the new content is written padded to the old
// length, so a kill before the cut leaves a complete new mapping.
TEST(KilledInPlaceSaveTest, ShrinkLeavesTheOldOrTheNewAtEveryCall) {
  const std::string before = dataFileText(3);
  Stopwatches removed = decodeStopwatches(before).value;
  ASSERT_TRUE(removeStopwatch(removed, "entry000001"));
  const std::string after = encodeStopwatches(removed).value;
  bool killedBeforeTheCut = false;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at call " + std::to_string(at));
    ASSERT_LT(at, 50) << "the removal never ended";
    ScratchHome home;
    home.writeData(before);
    RunResult r =
        runTicktrack(home, {"-c", "entry000001"},
                     withFaults(home, faults({fault("create", EACCES), fault("killat", at)})));
    EXPECT_TRUE(fired(home, "create"));
    const std::string now = readFile(home.dataFile());
    Result<Stopwatches> loaded = decodeStopwatches(now);
    ASSERT_EQ(loaded.error, "") << now;
    const std::string mapping = encodeStopwatches(loaded.value).value;
    EXPECT_TRUE(mapping == before || mapping == after) << now;
    EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
    if (r.status == 0) {
      EXPECT_FALSE(fired(home, "killat"));
      EXPECT_EQ(mapping, after);
      break;
    }
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_TRUE(fired(home, "killat"));
    killedBeforeTheCut = killedBeforeTheCut || (mapping == after && now.size() == before.size());
  }
  EXPECT_TRUE(killedBeforeTheCut);
}

TEST(UnlockedReplaceTest, ReadersAlwaysSeeACompleteFile) {
  // Without flock (as on a file system that has none), readers take no
  // lock and run while the writers, each holding the turn, save; the
  // rename still shows each reader one whole version.
  ScratchHome home;
  home.writeData(dataFileText(5'000));
  std::thread writers([&] {
    for (int i = 0; i < 30; ++i) {
      RunResult r =
          runTicktrack(home, {"w" + std::to_string(i)}, withFaults(home, fault("flock", ENOLCK)));
      EXPECT_EQ(r.out, "");
    }
  });
  for (int i = 0; i < 60; ++i) {
    RunResult r = runTicktrack(home, {"-c", "missing"}, withFaults(home, fault("flock", ENOLCK)));
    EXPECT_EQ(r.out, "Stopwatch 'missing' does not exist.\n") << "reader " << i;
  }
  writers.join();
  EXPECT_TRUE(fired(home, "flock"));
}

// Where flock is refused (ENOLCK: an NFS client without its lock service;
// the others: a file system without locks), the turn to commit is the
// lock: starts at once all take turns, and every one is kept.
TEST(RefusedFlockTest, ParallelStartsTakeTurnsAndAreAllKept) {
  ScratchHome home;
  home.writeData(dataFileText(20));
  const RunOptions options = withFaults(home, fault("flock", ENOLCK));
  std::vector<RunningTicktrack> starts;
  for (int i = 0; i < 30; ++i)
    starts.push_back(startTicktrack(home, {"s" + std::to_string(i)}, options));
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(waitForEnd(starts[i], 60'000), 0) << i;
    EXPECT_EQ(starts[i].out, "") << i;
  }
  EXPECT_TRUE(fired(home, "flock"));
  Stopwatches now = decodeFile(home.dataFile());
  EXPECT_EQ(now.size(), 50u);
  for (int i = 0; i < 30; ++i) EXPECT_NE(findStopwatch(now, "s" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

// Neither flock nor the turn: a change fails, saying why, and changes
// nothing; a view needs no lock and goes on.
TEST(RefusedFlockTest, NoLockOfEitherKindChangesNothing) {
  const std::pair<int, const char*> refusals[] = {
      {ENOLCK, "no locks available"},
      {EOPNOTSUPP, "operation not supported"},
      {ENOSYS, "function not implemented"},
      {EINVAL, "invalid argument"},
  };
  for (const auto& [errnum, text] : refusals) {
    SCOPED_TRACE(text);
    ScratchHome home;
    const std::string before = dataFileText(3);
    home.writeData(before);
    const RunOptions options =
        withFaults(home, faults({fault("flock", errnum), fault("create@.commit", EACCES)}));
    const std::string message = "Error saving stopwatches: lock " + home.dataFile() + ": " + text +
                                ", and its turn .stopwatches.commit cannot be made: permission "
                                "denied\n";
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"new"}, std::vector<std::string>{"-c", "entry000001"}}) {
      RunResult r = runTicktrack(home, change, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, message);
      EXPECT_EQ(readFile(home.dataFile()), before);
    }
    EXPECT_TRUE(fired(home, "flock"));
    EXPECT_TRUE(fired(home, "create", ".commit"));
    EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
    if (errnum != ENOLCK) continue;
    RunningTicktrack view = startTicktrack(home, {"entry000001"}, options);
    EXPECT_TRUE(readUntil(view, [](const std::string& out) { return !out.empty(); }, 10'000));
    EXPECT_EQ(interrupt(view, SIGINT), 0);
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(parseFrames(view.out, &frames, true)) << view.out;
    EXPECT_EQ(readFile(home.dataFile()), before);
  }
}

// The turn's write fails: where the reply was lost but the write was made,
// the turn names this process and is held; where it was not made, the
// turn is taken away again and the change fails, saying why.
TEST(RefusedFlockTest, TurnWhoseWriteFailedIsLookedAtAgain) {
  struct Case {
    const char* call;
    int status;
  } cases[] = {{"writelost", 0}, {"write", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ScratchHome home;
    const std::string before = dataFileText(3);
    home.writeData(before);
    RunResult r = runTicktrack(
        home, {"new"},
        withFaults(home, faults({fault("flock", ENOLCK),
                                 fault((c.call + std::string("@.commit")).c_str(), EIO)})));
    EXPECT_TRUE(fired(home, c.call, ".commit"));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "new"), nullptr);
    } else {
      EXPECT_EQ(r.out, "Error saving stopwatches: lock " + home.dataFile() +
                           ": no locks available, and its turn .stopwatches.commit cannot be "
                           "made: input/output error\n");
      EXPECT_EQ(readFile(home.dataFile()), before);
    }
    EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  }
}

// A start holding the turn as its lock is stopped between its check and
// its rename, past the bound after which a waiter breaks the turn: the
// other start breaks it and saves; the first, resumed, finds its turn
// lost, takes it again, loads and saves again. Both starts are kept.
TEST(RefusedFlockTest, HolderStoppedPastTheBreakSavesAgain) {
  ScratchHome home;
  home.writeData(dataFileText(3));
  const std::string refused = fault("flock", ENOLCK);
  RunningTicktrack paused =
      startTicktrack(home, {"paused"}, withFaults(home, faults({refused, "openstop@.commit"})));
  ASSERT_TRUE(waitUntil([&] { return processState(paused.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(home, "openstop", ".commit"));
  RunningTicktrack meanwhile = startTicktrack(home, {"meanwhile"}, withFaults(home, refused));
  EXPECT_EQ(waitForEnd(meanwhile, 60'000), 0);
  EXPECT_EQ(meanwhile.out, "");
  EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "meanwhile"), nullptr);
  kill(paused.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(paused, 60'000), 0);
  EXPECT_EQ(paused.out, "");
  Stopwatches now = decodeFile(home.dataFile());
  EXPECT_EQ(now.size(), 5u);
  for (const char* name : {"paused", "meanwhile"})
    EXPECT_NE(findStopwatch(now, name), nullptr) << name;
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

class RandomSignalTest : public testing::TestWithParam<std::vector<std::string>> {};

// Signals in bursts at random moments: only frames are written, and the
// status is 0 for a count-up, 128 plus one of the signals for a countdown.
TEST_P(RandomSignalTest, EndAsTheSignalSaysWithOnlyFrames) {
  ScratchHome home;
  std::mt19937 random(777);
  for (int round = 0; round < 20; ++round) {
    RunningTicktrack t = startTicktrack(home, GetParam());
    ASSERT_TRUE(readUntil(t, [](const std::string& out) { return !out.empty(); }, 5'000));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    int burst = 1 + static_cast<int>(random() % 5);
    for (int k = 0; k < burst; ++k) kill(t.pid, random() % 2 ? SIGINT : SIGTERM);
    const int status = waitForEnd(t, 5'000);
    if (GetParam().empty()) {
      EXPECT_EQ(status, 0) << "round " << round;
    } else {
      EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM)
          << status << ", round " << round;
    }
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(parseFrames(t.out, &frames, true)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, RandomSignalTest,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"-t", "1h"}),
                         [](const auto& test) {
                           return test.param.empty() ? "CountUp" : "Countdown";
                         });

}  // namespace

namespace {

// A read of the data file failing with ESTALE, as NFS gives one when
// another machine replaced the file between the open and the read.
struct StaleCase {
  const char* what;
  std::string faults;
  int status;
  const char* out;  // with PATH for the data file's path
  size_t entries;   // in the file afterwards
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.what; }

class StaleHandleTest : public testing::TestWithParam<StaleCase> {};

const StaleCase staleCases[] = {
    // Once: opened and read again, and the removal goes through.
    {"once", "read@.stopwatches=" + std::to_string(ESTALE) + "*1", 0, "", 2},
    // Every time: read again a bounded number of times, then the error,
    // and nothing is changed.
    {"every_time", "read@.stopwatches=" + std::to_string(ESTALE), 1,
     "Error loading stopwatches: read PATH: stale file handle\n", 3},
};

TEST_P(StaleHandleTest, ReadIsMadeAgain) {
  const StaleCase& c = GetParam();
  ScratchHome home;
  home.writeData(dataFileText(3));
  RunResult r = runTicktrack(home, {"-c", "entry000001"}, withFaults(home, c.faults));
  EXPECT_TRUE(fired(home, "read", ".stopwatches")) << testing::PrintToString(firedFaults(home));
  std::string out = c.out;
  if (size_t at = out.find("PATH"); at != std::string::npos) out.replace(at, 4, home.dataFile());
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(decodeFile(home.dataFile()).size(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Reads, StaleHandleTest, testing::ValuesIn(staleCases),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
