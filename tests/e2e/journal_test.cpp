// The journal of an in-place save as a user meets it: a write-back that
// fails under the data file, a failure after the first byte written, a
// rollback the file system refuses, a disk that comes back under another
// device number, a restore from backup, a symbolic link whose directory
// refuses new files, a view while a save writes in place, a home copied
// after a crash, a volume mounted late, the lock file removed while held,
// a journal that cannot be read, and a FUSE file system mounted again or
// twice. An in-place save is done only once its journal is gone; until then
// the file is to hold, and to show, the content before, and a journal is
// rolled back only while its save cannot have committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "e2e/disk.h"
#include "e2e/harness.h"
#include "store/json.h"
#include "store/lock.h"
#include "store/side_file.h"
#include "store/timestamp.h"

using namespace store;

namespace {

std::string journalOf(const std::string& dataFile) { return sideFilePath(dataFile); }

// Whether the file at path holds text byte for byte; when not, where they
// part (the whole file would bury the failure).
testing::AssertionResult holds(const std::string& path, const std::string& text) {
  const std::string now = readFile(path);
  if (now == text) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < now.size() && at < text.size() && now[at] == text[at]) ++at;
  return testing::AssertionFailure()
         << path << " holds " << now.size() << " bytes, not the " << text.size()
         << " expected; from byte " << at << ": "
         << testing::PrintToString(now.substr(at > 20 ? at - 20 : 0, 80)) << " instead of "
         << testing::PrintToString(text.substr(at > 20 ? at - 20 : 0, 80));
}

// The mapping of text; empty when it does not decode.
Stopwatches mappingOf(const std::string& text) {
  Result<Stopwatches> d = decodeStopwatches(text);
  return d.error.empty() ? d.value : Stopwatches{};
}

Instant instantOf(const std::string& timestamp) { return parseTimestamp(timestamp).value; }

// The data file's text: entries as ticktrack writes them.
std::string encoded(const Stopwatches& s) { return encodeStopwatches(s).value; }

// A data file of n entries and "work", started at workStart.
std::string withWork(int n, const std::string& workStart) {
  Stopwatches s = decodeStopwatches(dataFileText(n)).value;
  setStopwatch(s, "work", instantOf(workStart));
  return encoded(s);
}

// Whether two mappings hold the same names and instants.
bool sameMapping(const Stopwatches& a, const Stopwatches& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].start.wallSeconds != b[i].start.wallSeconds ||
        a[i].start.wallNanos != b[i].start.wallNanos)
      return false;
  return true;
}

// mapping with name started (at any instant) or removed.
Stopwatches withName(Stopwatches s, const std::string& name) {
  setStopwatch(s, name, instantOf("2000-01-01T00:00:00Z"));
  return s;
}
Stopwatches without(Stopwatches s, const std::string& name) {
  removeStopwatch(s, name);
  return s;
}
std::vector<std::string> namesOf(const Stopwatches& s) {
  std::vector<std::string> names;
  for (const Stopwatch& w : s) names.push_back(w.name);
  return names;
}

// The fault shim's options, run in ns when given.
RunOptions faultsIn(const ScratchHome& home, const std::string& faults,
                    const MountNamespace* ns = nullptr) {
  RunOptions o = withFaults(home, faults);
  return ns != nullptr ? ns->enter(o) : o;
}

// Runs args killed at its first write, cut or sync past the in-place write
// of the data file at file (the path the test reaches it by): the journal
// is made and the file holds bytes other than before. Each kill point is
// tried in turn, the file written back in place and the journal removed
// between tries. False when the save ended before any kill point left that.
bool killInPlaceSave(const ScratchHome& home, const std::string& file, const std::string& journal,
                     const std::string& before, const std::vector<std::string>& args,
                     const MountNamespace* ns = nullptr) {
  for (int at = 1; at < 60; ++at) {
    if (!overwriteFile(file, before)) return false;
    unlink(journal.c_str());
    RunResult r = runTicktrack(home, args, faultsIn(home, "killat=" + std::to_string(at), ns));
    if (r.status != 128 + SIGKILL) return false;
    if (fileExists(journal) && readFile(file) != before) return true;
  }
  return false;
}

// Writes a data file of n entries and "work" in home, hard-linked so that a
// save writes it in place, and kills a start in the middle of its write
// (killInPlaceSave): the content before, or "" where no kill point left a
// journal and a changed file.
std::string killedWithJournal(const ScratchHome& home, int n) {
  const std::string before = withWork(n, "2024-05-01T08:00:00Z");
  home.writeData(before);
  if (link(home.dataFile().c_str(), (home.home + "/linked").c_str()) != 0) return "";
  const bool killed =
      killInPlaceSave(home, home.dataFile(), journalOf(home.dataFile()), before, {"new"});
  return killed ? before : "";
}

// What the first frame of a view showed, and the wall clock around it.
struct Shown {
  long long nanos = -1;  // -1: no frame came
  long long startedAt = 0, readAt = 0;
  std::string out;
};

Shown firstFrame(const ScratchHome& home, const std::string& name, const RunOptions& o) {
  Shown s;
  s.startedAt = wallNowNanos();
  RunningTicktrack view = startTicktrack(home, {name}, o);
  auto complete = [](const std::string& out) {
    std::vector<ParsedFrame> frames;
    return out.find("ms") != std::string::npos || out.find('\n') != std::string::npos ||
           (parseFrames(out, &frames) && !frames.empty());
  };
  readUntil(view, complete, 10'000);
  s.readAt = wallNowNanos();
  interrupt(view, SIGINT);
  s.out = view.out;
  std::vector<ParsedFrame> frames;
  if (parseFrames(s.out, &frames, true) && !frames.empty()) s.nanos = frames[0].nanos;
  return s;
}

// Whether the view counted from start (its first frame lies between the
// wall clock at its start and after the frame, a second either way).
bool countsFrom(const Shown& s, const Instant& start) {
  const long long at = start.wallSeconds * 1'000'000'000LL + start.wallNanos;
  return s.nanos >= 0 && s.nanos >= s.startedAt - at - 1'000'000'000LL &&
         s.nanos <= s.readAt - at + 1'000'000'000LL;
}

// Skips the test where an ext4 image cannot be loop-mounted.
#define SKIP_WITHOUT_LOOP_MOUNTS()                  \
  do {                                              \
    const std::string missing = loopMountMissing(); \
    if (!missing.empty()) GTEST_SKIP() << missing;  \
  } while (0)

// ---------------------------------------------------------------------
// 1. A write-back failure under the data file.

// ext4 on a loop device over a file whose blocks under the data file fail
// to be written, as a bad sector's: the page cache takes the removal, the
// sync fails. The user is told, and after a remount (the page cache gone)
// the file holds what it held before; the removal, tried again, works.
TEST(JournalFailingDiskTest, WriteBackFailureIsReportedAndTheFileKeepsItsContent) {
  ScratchHome home;
  MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a mount namespace here (needs root)";
  FailingDisk disk(ns, home.root, home.home);
  if (!disk.missing().empty()) GTEST_SKIP() << disk.missing();
  const std::string data = ns.at(home.dataFile());
  const std::string before = withWork(60, "2024-05-01T08:00:00Z");
  ASSERT_EQ(mkdir(ns.at(home.configDir()).c_str(), 0755), 0);
  writeFile(data, before);
  // A second name: the save goes in place, over the same blocks.
  ASSERT_EQ(link(data.c_str(), ns.at(home.home + "/copy").c_str()), 0);
  ASSERT_TRUE(ns.sh("sync"));
  const auto extents = deviceExtents(data);
  ASSERT_FALSE(extents.empty());
  long long from = extents.front().first, to = from;
  for (const auto& [at, length] : extents) {
    from = std::min(from, at);
    to = std::max(to, at + length);
  }
  ASSERT_TRUE(disk.arm(from, to));

  RunResult r = runTicktrack(home, {"-c", "work"}, ns.enter());
  EXPECT_GT(disk.failedWrites(), 0) << "no write reached the bad blocks";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error saving stopwatches: sync " + home.dataFile() + ": input/output error\n");

  ASSERT_TRUE(disk.disarm());
  ASSERT_TRUE(disk.remount());
  EXPECT_TRUE(holds(data, before));
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}, ns.enter()).out, "");
  EXPECT_TRUE(sameMapping(mappingOf(readFile(data)), without(mappingOf(before), "work")));
  EXPECT_FALSE(fileExists(journalOf(data)));
}

// ---------------------------------------------------------------------
// 2. A failure after the journal was made rolls back.

struct RollbackCase {
  const char* what;
  std::vector<std::string> args;  // the change
  std::string faults;             // on the data file (".stopwatches")
  const char* fires;              // the shim's call that must fire
  std::string message;            // after "Error saving stopwatches: "; PATH is the data file
  // Whether the rollback's own write or sync fails too: the journal stays
  // and the next command rolls back.
  bool rollbackFails;
  bool readsBefore;  // whether the file reads as before right after the error
};

std::string errnoFault(const char* call, int e, const char* times = "") {
  return std::string(call) + "@.stopwatches=" + std::to_string(e) + times;
}

const RollbackCase rollbackCases[] = {
    // The cut of a removal refused (the EROFS), once: rolled back.
    {"truncate_EROFS",
     {"-c", "entry000010"},
     errnoFault("truncate", EROFS, "*1"),
     "truncate",
     "truncate PATH: read-only file system",
     false,
     true},
    {"fsync_EIO_removal",
     {"-c", "entry000010"},
     errnoFault("fsync", EIO, "*1"),
     "fsync",
     "sync PATH: input/output error",
     false,
     true},
    {"fsync_ENOSPC_start",
     {"new"},
     errnoFault("fsync", ENOSPC, "*1"),
     "fsync",
     "sync PATH: no space left on device",
     false,
     true},
    {"write_ENOSPC_start",
     {"new"},
     errnoFault("write", ENOSPC, "*1"),
     "write",
     "write PATH: no space left on device",
     false,
     true},
    {"write_EIO_removal",
     {"-c", "entry000010"},
     errnoFault("write", EIO, "*1"),
     "write",
     "write PATH: input/output error",
     false,
     true},
    // A sync that keeps failing (a device's write-back error): the content
    // before is written back but cannot be made durable.
    {"fsync_EIO_always",
     {"-c", "entry000010"},
     errnoFault("fsync", EIO),
     "fsync",
     "sync PATH: input/output error",
     true,
     true},
    // 100 bytes of the new content written, then every write fails, the
    // rollback's too: the file is a mix until the next command.
    {"partial_write_EIO",
     {"-c", "entry000000"},
     errnoFault("partial", EIO),
     "partial",
     "write PATH: input/output error",
     true,
     false},
};

void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.what; }

class JournalRollbackTest : public testing::TestWithParam<RollbackCase> {};

TEST_P(JournalRollbackTest, FailedSaveLeavesTheContentBefore) {
  const RollbackCase& c = GetParam();
  ScratchHome home;
  const std::string before = dataFileText(200);
  home.writeData(before);
  ASSERT_EQ(link(home.dataFile().c_str(), (home.root + "/copy.json").c_str()), 0);
  const ino_t inode = inodeOf(home.dataFile());

  RunResult r = runTicktrack(home, c.args, withFaults(home, c.faults));
  EXPECT_TRUE(fired(home, c.fires, ".stopwatches")) << testing::PrintToString(firedFaults(home));
  EXPECT_EQ(r.status, 1);
  std::string message = c.message;
  message.replace(message.find("PATH"), 4, home.dataFile());
  EXPECT_EQ(r.out, "Error saving stopwatches: " + message + "\n");
  EXPECT_EQ(inodeOf(home.dataFile()), inode);
  if (c.readsBefore) {
    EXPECT_TRUE(holds(home.dataFile(), before));
  }
  EXPECT_EQ(fileExists(journalOf(home.dataFile())), c.rollbackFails);
  if (!c.rollbackFails) {
    EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  }

  // The change did not happen, for the next command too: a removal made
  // again finds its name still there; the name a start failed to add is
  // not there to remove.
  const bool removal = c.args[0] == "-c";
  RunResult next = runTicktrack(home, removal ? c.args : std::vector<std::string>{"-c", c.args[0]});
  EXPECT_EQ(next.status, removal ? 0 : 1) << next.out;
  EXPECT_EQ(next.out, removal ? "" : "Stopwatch '" + c.args[0] + "' does not exist.\n");
  const Stopwatches expected = removal ? without(mappingOf(before), c.args[1]) : mappingOf(before);
  EXPECT_EQ(namesOf(decodeFile(home.dataFile())), namesOf(expected));
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalRollbackTest, testing::ValuesIn(rollbackCases),
                         [](const auto& test) { return std::string(test.param.what); });

// Mounts a fresh 8 MiB ext4 image (in home's scratch directory) over home's
// home directory in ns.
bool mountHomeOnExt4(const ScratchHome& home, MountNamespace& ns) {
  const std::string image = home.root + "/disk.img";
  return makeExt4Image(image, 8) && ns.sh("mount -o loop " + image + " " + home.home);
}

// ---------------------------------------------------------------------
// 3. A rollback the file system refuses: a read-only remount.

TEST(JournalReadOnlyTest, ViewShowsTheContentBeforeAndAChangeSaysWhy) {
  SKIP_WITHOUT_LOOP_MOUNTS();
  ScratchHome home;
  MountNamespace ns;
  ASSERT_TRUE(mountHomeOnExt4(home, ns));
  const std::string data = ns.at(home.dataFile()), journal = journalOf(data);
  const std::string workStart = timestampMillisAgo(2 * 3'600'000);
  const std::string before = withWork(100, workStart);
  ASSERT_EQ(mkdir(ns.at(home.configDir()).c_str(), 0755), 0);
  writeFile(data, before);
  ASSERT_EQ(link(data.c_str(), ns.at(home.home + "/copy").c_str()), 0);
  ASSERT_TRUE(killInPlaceSave(home, data, journal, before, {"-c", "work"}, &ns));
  const std::string left = readFile(data);
  ASSERT_TRUE(ns.sh("mount -o remount,ro " + home.home));

  const Shown shown = firstFrame(home, "work", ns.enter());
  EXPECT_TRUE(countsFrom(shown, instantOf(workStart)))
      << testing::PrintToString(shown.out) << " shown " << shown.nanos;
  RunResult start = runTicktrack(home, {"other"}, ns.enter());
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out.rfind("Error saving stopwatches: ", 0), 0u) << start.out;
  EXPECT_NE(start.out.find(home.dataFile()), std::string::npos) << start.out;
  EXPECT_NE(start.out.find(": read-only file system\n"), std::string::npos) << start.out;
  EXPECT_TRUE(holds(data, left));
  EXPECT_TRUE(fileExists(journal));

  ASSERT_TRUE(ns.sh("mount -o remount,rw " + home.home));
  EXPECT_EQ(runTicktrack(home, {"other"}, ns.enter()).out, "");
  EXPECT_EQ(namesOf(decodeFile(data)), namesOf(withName(mappingOf(before), "other")));
  const Stopwatches after = decodeFile(data);
  const Stopwatch* work = findStopwatch(after, "work");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->start.wallSeconds, instantOf(workStart).wallSeconds);
  EXPECT_FALSE(fileExists(journal));
}

// ---------------------------------------------------------------------
// 4. A disk that comes back under another device number.

TEST(JournalReplugTest, JournalOfAnotherDeviceNumberStillRollsBack) {
  SKIP_WITHOUT_LOOP_MOUNTS();
  ScratchHome home;
  MountNamespace ns;
  const std::string image = home.root + "/disk.img", spare = home.root + "/spare.img";
  const std::string spareDir = home.root + "/spare";
  ASSERT_TRUE(makeExt4Image(image, 8));
  ASSERT_TRUE(makeExt4Image(spare, 2));
  ASSERT_EQ(mkdir(spareDir.c_str(), 0755), 0);
  ASSERT_TRUE(ns.sh("mount -o loop " + image + " " + home.home));
  const std::string first = mountSource(ns, home.home);
  ASSERT_EQ(first.rfind("/dev/loop", 0), 0u) << first;
  const std::string data = ns.at(home.dataFile()), journal = journalOf(data);
  const std::string before = dataFileText(300);
  ASSERT_EQ(mkdir(ns.at(home.configDir()).c_str(), 0755), 0);
  writeFile(data, before);
  ASSERT_EQ(link(data.c_str(), ns.at(home.home + "/copy").c_str()), 0);
  ASSERT_TRUE(killInPlaceSave(home, data, journal, before, {"entry000100a"}, &ns));
  // As a power loss in the middle of the write-back leaves it: the first
  // half new, the rest as before, zeros past the old end.
  const std::string after = readFile(data);
  std::string torn = after.substr(0, after.size() / 2) + before.substr(after.size() / 2);
  torn.resize(after.size(), '\0');
  {
    FileDescriptor fd(open(data.c_str(), O_WRONLY));
    ASSERT_EQ(pwrite(fd.get(), torn.data(), torn.size(), 0), static_cast<ssize_t>(torn.size()));
  }
  struct stat was{};
  ASSERT_EQ(stat(data.c_str(), &was), 0);

  // Unplugged; another disk takes its device; plugged in again.
  ASSERT_TRUE(ns.sh("umount " + home.home));
  ASSERT_TRUE(waitUntil([&] { return !ns.sh("losetup " + first); }, 10'000))
      << first << " still attached";
  ASSERT_TRUE(ns.sh("mount -o loop=" + first + " " + spare + " " + spareDir));
  ASSERT_TRUE(ns.sh("mount -o loop " + image + " " + home.home));
  const std::string second = mountSource(ns, home.home);
  EXPECT_NE(second, first);
  struct stat now{};
  ASSERT_EQ(stat(data.c_str(), &now), 0);
  ASSERT_NE(now.st_dev, was.st_dev);
  ASSERT_EQ(now.st_ino, was.st_ino);
  ASSERT_TRUE(holds(data, torn));

  EXPECT_EQ(runTicktrack(home, {"-c", "entry000100a"}, ns.enter()).out,
            "Stopwatch 'entry000100a' does not exist.\n");
  EXPECT_TRUE(holds(data, before));
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(runTicktrack(home, {"entry000100a"}, ns.enter()).out, "");
  EXPECT_EQ(decodeFile(data).size(), 301u);
}

// ---------------------------------------------------------------------
// 5. A restore from backup after a killed save.

struct RestoreCase {
  const char* what;
  // The backup's mapping, from the mapping before the killed removal.
  std::function<Stopwatches(const Stopwatches& before)> backup;
};

const RestoreCase restoreCases[] = {
    {"equal_to_the_content_before", [](const Stopwatches& b) { return b; }},
    {"of_other_content",
     [](const Stopwatches& b) {
       Stopwatches older = without(b, "entry000003");
       setStopwatch(older, "restored", instantOf("2023-03-03T03:03:03Z"));
       return older;
     }},
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.what; }

class JournalRestoreTest : public testing::TestWithParam<RestoreCase> {};

// The killed removal's journal is not applied to the restored copy, which
// ext4 gives the freed inode number: the copy keeps what it holds, and the
// next change is made to it.
TEST_P(JournalRestoreTest, RestoredCopyIsKept) {
  SKIP_WITHOUT_LOOP_MOUNTS();
  ScratchHome home;
  MountNamespace ns;
  ASSERT_TRUE(mountHomeOnExt4(home, ns));
  const std::string data = ns.at(home.dataFile()), journal = journalOf(data);
  const std::string copy = ns.at(home.home + "/copy");
  const std::string before = withWork(40, "2024-05-01T08:00:00Z");
  ASSERT_EQ(mkdir(ns.at(home.configDir()).c_str(), 0755), 0);
  writeFile(data, before);
  ASSERT_EQ(link(data.c_str(), copy.c_str()), 0);
  ASSERT_TRUE(killInPlaceSave(home, data, journal, before, {"-c", "work"}, &ns));
  const ino_t inode = inodeOf(data);

  const std::string backup = encoded(GetParam().backup(mappingOf(before)));
  ASSERT_EQ(unlink(data.c_str()), 0);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  writeFile(data, backup);
  if (inodeOf(data) != inode) GTEST_SKIP() << "the file system gave the copy another inode";
  ASSERT_TRUE(fileExists(journal));

  EXPECT_EQ(runTicktrack(home, {"new"}, ns.enter()).out, "");
  EXPECT_TRUE(sameMapping(without(decodeFile(data), "new"), mappingOf(backup)))
      << testing::PrintToString(namesOf(decodeFile(data)));
  EXPECT_NE(findStopwatch(decodeFile(data), "new"), nullptr);
  EXPECT_FALSE(fileExists(journal));
}

INSTANTIATE_TEST_SUITE_P(Backups, JournalRestoreTest, testing::ValuesIn(restoreCases),
                         [](const auto& test) { return std::string(test.param.what); });

// ---------------------------------------------------------------------
// 6a. A symbolic link into a writable directory from a .config that
// refuses new files.

struct RefusingCase {
  const char* what;
  // Makes the link (makeLink) in home's .config, reached through ns, and
  // makes .config refuse new files; gives the options that run ticktrack
  // there, or a reason when it cannot here.
  std::function<std::string(const ScratchHome&, const MountNamespace&, RunOptions*,
                            const std::function<void()>& makeLink)>
      refuse;
};

const RefusingCase refusingCases[] = {
    {"mode_0555_without_root_power",
     [](const ScratchHome& h, const MountNamespace& ns, RunOptions* o,
        const std::function<void()>& makeLink) -> std::string {
       if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) missing";
       makeLink();
       chmod(ns.at(h.configDir()).c_str(), 0555);
       *o = ns.enter();
       o->binary = "/usr/bin/setpriv";
       // setpriv's own check: the dropped power cannot make a file there.
       if (ns.sh("setpriv --bounding-set=-all --inh-caps=-all -- touch " + h.configDir() +
                 "/probe"))
         return "setpriv did not take root's power away";
       return "";
     }},
    {"read_only_bind_mount",
     [](const ScratchHome& h, const MountNamespace& ns, RunOptions* o,
        const std::function<void()>& makeLink) -> std::string {
       makeLink();
       if (!ns.sh("mount --bind " + h.configDir() + " " + h.configDir() +
                  " && mount -o remount,bind,ro " + h.configDir()))
         return "cannot make a read-only bind mount here";
       *o = ns.enter();
       return "";
     }},
    {"no_free_inode",
     [](const ScratchHome& h, const MountNamespace& ns, RunOptions* o,
        const std::function<void()>& makeLink) -> std::string {
       const std::string image = h.root + "/config.img";
       if (!loopMountMissing().empty() || !makeExt4Image(image, 2, "-N 16") ||
           !ns.sh("mount -o loop " + image + " " + h.configDir()))
         return "cannot loop-mount an ext4 image here (needs root and loop devices)";
       makeLink();
       const std::string fill = ns.at(h.configDir() + "/fill");
       mkdir(fill.c_str(), 0755);
       for (int i = 0;; ++i) {
         FileDescriptor fd(
             open((fill + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
         if (!fd.isOpen()) break;
       }
       *o = ns.enter();
       return "";
     }},
};

void PrintTo(const RefusingCase& c, std::ostream* os) { *os << c.what; }

class JournalSymlinkTest : public testing::TestWithParam<RefusingCase> {};

TEST_P(JournalSymlinkTest, StartsAndRemovalsSucceed) {
  ScratchHome home;
  MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a mount namespace here (needs root)";
  const std::string dotfiles = home.home + "/dotfiles", target = dotfiles + "/stopwatches";
  ASSERT_EQ(mkdir(home.configDir().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dotfiles.c_str(), 0755), 0);
  writeFile(target, withWork(5, "2024-05-01T08:00:00Z"));
  RunOptions options;
  const std::string reason = GetParam().refuse(home, ns, &options, [&] {
    ASSERT_EQ(symlink(target.c_str(), ns.at(home.dataFile()).c_str()), 0);
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
  ASSERT_FALSE(HasFatalFailure());
  auto run = [&](std::vector<std::string> args) {
    if (!options.binary.empty())
      args.insert(args.begin(),
                  {"--bounding-set=-all", "--inh-caps=-all", "--", home.binaryCopy()});
    return runTicktrack(home, args, options);
  };

  RunResult start = run({"lunch"});
  EXPECT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(start.out, "");
  RunResult removal = run({"-c", "work"});
  EXPECT_EQ(removal.status, 0) << removal.out;
  EXPECT_EQ(removal.out, "");
  const Stopwatches now = decodeFile(target);
  EXPECT_NE(findStopwatch(now, "lunch"), nullptr);
  EXPECT_EQ(findStopwatch(now, "work"), nullptr);
  EXPECT_FALSE(fileExists(ns.at(lockPath(home.dataFile()))));
  struct stat st{};
  EXPECT_EQ(lstat(ns.at(home.dataFile()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Directories, JournalSymlinkTest, testing::ValuesIn(refusingCases),
                         [](const auto& test) { return std::string(test.param.what); });

// ---------------------------------------------------------------------
// 7. A home copied after a killed save, as people move to a new machine or
// restore a backup: the copy's files have other inode numbers (or, from
// cp -al, the journal a second name), and its next command rolls back all
// the same.

struct CopyCase {
  const char* what;
  const char* command;  // FROM and TO: the homes; TO does not exist yet
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

const CopyCase copyCases[] = {
    {"cp_a", "cp -a FROM TO"},
    {"tar", "mkdir TO && tar -C FROM -cf - . | tar -C TO -xf -"},
    {"rsync_aH", "rsync -aH FROM/ TO/"},
    {"cp_al_snapshot", "cp -al FROM TO"},
};

class JournalCopyTest : public testing::TestWithParam<CopyCase> {};

TEST_P(JournalCopyTest, CopiedHomeRollsBack) {
  if (std::string(GetParam().command).rfind("rsync", 0) == 0 &&
      std::system("command -v rsync >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "rsync is not installed";
  ScratchHome home, copied;
  const std::string before = killedWithJournal(home, 300);
  ASSERT_NE(before, "");

  std::string command = GetParam().command;
  for (const auto& [word, path] : {std::pair{"FROM", home.home}, {"TO", copied.home}})
    for (size_t at; (at = command.find(word)) != std::string::npos;)
      command.replace(at, std::string(word).size(), path);
  ASSERT_EQ(std::system(("rm -rf " + copied.home + " && " + command).c_str()), 0) << command;
  const std::string data = copied.dataFile(), journal = journalOf(data);
  ASSERT_TRUE(fileExists(journal));
  ASSERT_NE(readFile(data), before);

  RunResult view = runTicktrack(copied, {"-c", "nothing"});
  EXPECT_EQ(view.out, "Stopwatch 'nothing' does not exist.\n");
  EXPECT_TRUE(holds(data, before));
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(runTicktrack(copied, {"-c", "work"}).out, "");
  EXPECT_TRUE(sameMapping(decodeFile(data), without(mappingOf(before), "work")));
}

INSTANTIATE_TEST_SUITE_P(Copies, JournalCopyTest, testing::ValuesIn(copyCases),
                         [](const auto& test) { return std::string(test.param.what); });

// ---------------------------------------------------------------------
// 8. A volume mounted late: the data file is a link into a directory that
// is not there at the next commands (moved away here, as an unmounted
// volume's mount point is empty). The journal stays until the file is back,
// and is rolled back then.
TEST(JournalLateVolumeTest, JournalWaitsForTheFile) {
  ScratchHome home;
  const std::string volume = home.root + "/volume", away = home.root + "/away";
  const std::string data = volume + "/stopwatches.json", journal = journalOf(home.dataFile());
  const std::string before = withWork(40, "2024-05-01T08:00:00Z");
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  writeFile(data, before);
  ASSERT_EQ(link(data.c_str(), (volume + "/linked").c_str()), 0);
  ASSERT_EQ(mkdir(home.configDir().c_str(), 0755), 0);
  ASSERT_EQ(symlink(data.c_str(), home.dataFile().c_str()), 0);
  ASSERT_TRUE(killInPlaceSave(home, data, journal, before, {"new"}));

  ASSERT_EQ(rename(volume.c_str(), away.c_str()), 0);
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "Stopwatch 'work' does not exist.\n");
  EXPECT_TRUE(fileExists(journal));
  ASSERT_EQ(rename(away.c_str(), volume.c_str()), 0);

  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "");
  EXPECT_FALSE(fileExists(journal));
  EXPECT_TRUE(sameMapping(decodeFile(data), without(mappingOf(before), "work")));
}

// A data file that does not decode, and holds neither content of the
// journal (written over by hand after the crash): the journal tells
// nothing of it, and stays while the load fails.
TEST(JournalLateVolumeTest, JournalStaysWhileTheFileDoesNotDecode) {
  ScratchHome home;
  const std::string journal = journalOf(home.dataFile());
  ASSERT_NE(killedWithJournal(home, 40), "");
  ASSERT_TRUE(overwriteFile(home.dataFile(), "{\"half"));
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out.rfind("Error loading stopwatches: ", 0), 0u);
  EXPECT_TRUE(fileExists(journal));
}

// ---------------------------------------------------------------------
// 9. The lock file removed while its holder is before its commit (rm, git
// clean -fdx in a dotfiles repository): another command takes a new lock,
// rolls the holder's save back and commits its own; the holder, going on,
// finds its journal gone and leaves the other's change in the file.
TEST(JournalLockRemovedTest, HolderLeavesTheOtherCommandsChange) {
  ScratchHome home;
  const std::string journal = journalOf(home.dataFile());
  const std::string before = withWork(40, "2024-05-01T08:00:00Z");
  home.writeData(before);
  ASSERT_EQ(link(home.dataFile().c_str(), (home.home + "/linked").c_str()), 0);
  RunningTicktrack x = startTicktrack(home, {"x"}, withFaults(home, "unlinkstop@.journal"));
  ASSERT_TRUE(waitUntil([&] { return processState(x.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(home, "unlinkstop", ".journal"));
  ASSERT_TRUE(fileExists(journal));
  ASSERT_EQ(unlink(lockPath(home.dataFile()).c_str()), 0);

  RunResult y = runTicktrack(home, {"y"});
  EXPECT_EQ(y.status, 0);
  EXPECT_EQ(y.out, "");
  kill(x.pid, SIGCONT);
  waitForEnd(x, 10'000);
  EXPECT_NE(x.out.find("another command has changed " + home.dataFile() + " since"),
            std::string::npos)
      << x.out;
  const Stopwatches now = decodeFile(home.dataFile());
  EXPECT_NE(findStopwatch(now, "y"), nullptr) << testing::PrintToString(namesOf(now));
  EXPECT_TRUE(sameMapping(without(now, "y"), mappingOf(before)));
}

// ---------------------------------------------------------------------
// 10. A journal that cannot be read (a bad sector under it): the error
// names it, after the data file, and it stays.
TEST(JournalUnreadableTest, ErrorNamesTheJournal) {
  ScratchHome home;
  const std::string journal = journalOf(home.dataFile());
  ASSERT_NE(killedWithJournal(home, 40), "");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-c", "work"}, {"work"}}) {
    RunResult r = runTicktrack(home, args, withFaults(home, "read@.journal"));
    EXPECT_TRUE(fired(home, "read", ".journal"));
    EXPECT_EQ(r.out, "Error loading stopwatches: read " + home.dataFile() + " (its side file " +
                         journal + "): input/output error\n")
        << testing::PrintToString(args);
  }
  EXPECT_TRUE(fileExists(journal));
}

// ---------------------------------------------------------------------
// 6b. A view while a save writes in place.

// Entries of one length, n00001 to n00299, each started a minute and a
// second after the one before; the timestamps have nine fraction digits
// as a start's own usually has, so that the start of n00000 moves every
// entry down by one whole line.
const int viewEntries = 299;

std::string viewTimestamp(int i) {
  long long seconds = wallNowNanos() / 1'000'000'000LL - 86'400 + i * 61LL;
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, 123'456'781 + (i % 9));
  return buf;
}

struct ViewCase {
  const char* what;
  // Whether the view starts reading before the journal is made: it is
  // stopped before it opens the data file until the save is half-way.
  bool viewFirst;
  // Whether the view is stopped again after its read, before its second
  // look for the journal, until the save has ended (viewFirst only).
  bool stopsBeforeSecondLook = false;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.what; }

class JournalViewTest : public testing::TestWithParam<ViewCase> {};

// The start of n00000 (hard-linked file: in place) stopped in the middle
// of its write, where the file reads as n00199 started at n00200's start:
// a view of n00199 counts from its own start.
TEST_P(JournalViewTest, ViewDuringAnInPlaceWriteShowsOnlyWhatWasRecorded) {
  ScratchHome home;
  Stopwatches entries;
  for (int i = 1; i <= viewEntries; ++i) {
    char name[16];
    snprintf(name, sizeof name, "n%05d", i);
    setStopwatch(entries, name, instantOf(viewTimestamp(i)));
  }
  const std::string before = encoded(entries);
  home.writeData(before);
  ASSERT_EQ(link(home.dataFile().c_str(), (home.root + "/copy.json").c_str()), 0);
  const Instant own = findStopwatch(entries, "n00199")->start;
  // Where n00199's start is in the file once n00000 is in it: n00200's
  // place now.
  const std::string key = "\"n00200\": ";
  const size_t stopAt = before.find(key) + key.size();

  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "the write never stopped where the file misleads";
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(overwriteFile(home.dataFile(), before));
    ScratchHome& h = home;
    std::string writerFaults = "writestop@.stopwatches=" + std::to_string(stopAt);
    if (GetParam().viewFirst) writerFaults += ",flockstop";
    RunningTicktrack writer = startTicktrack(h, {"n00000"}, withFaults(h, writerFaults));
    auto stopped = [&](pid_t pid) {
      return waitUntil([&] { return processState(pid) == 'T'; }, 10'000);
    };
    ASSERT_TRUE(stopped(writer.pid)) << testing::PrintToString(firedFaults(h));
    RunningTicktrack view;
    long long startedAt = wallNowNanos();
    if (GetParam().viewFirst) {
      // The writer holds its turn; the view loads without it, and is
      // stopped before it opens the data file.
      ASSERT_TRUE(fired(h, "flockstop"));
      std::string viewFaults = "openstop@.stopwatches";
      if (GetParam().stopsBeforeSecondLook) viewFaults += ",openstop2@.journal";
      view = startTicktrack(h, {"n00199"}, withFaults(h, viewFaults));
      ASSERT_TRUE(stopped(view.pid)) << testing::PrintToString(firedFaults(h));
      kill(writer.pid, SIGCONT);
      ASSERT_TRUE(waitUntil([&] { return fired(h, "writestop"); }, 10'000));
      ASSERT_TRUE(stopped(writer.pid));
    }
    ASSERT_TRUE(fired(h, "writestop", ".stopwatches"));
    ASSERT_TRUE(fileExists(journalOf(home.dataFile())));
    // What a read of the file gives now.
    const Stopwatches mix = mappingOf(readFile(home.dataFile()));
    const Stopwatch* read = findStopwatch(mix, "n00199");
    const bool misleads = read == nullptr || read->start.wallSeconds != own.wallSeconds;

    Shown shown;
    if (GetParam().stopsBeforeSecondLook) {
      // The view reads the half-written file, and stops before its second
      // look; the save ends meanwhile.
      kill(view.pid, SIGCONT);
      ASSERT_TRUE(waitUntil([&] { return fired(h, "openstop2", ".journal"); }, 10'000));
      ASSERT_TRUE(stopped(view.pid));
      kill(writer.pid, SIGCONT);
      EXPECT_EQ(waitForEnd(writer, 10'000), 0) << writer.out;
      ASSERT_FALSE(fileExists(journalOf(home.dataFile())));
    }
    if (GetParam().viewFirst) {
      kill(view.pid, SIGCONT);
      readUntil(
          view,
          [](const std::string& out) {
            return out.find("ms") != std::string::npos || out.find('\n') != std::string::npos;
          },
          10'000);
      shown.startedAt = startedAt;
      shown.readAt = wallNowNanos();
      interrupt(view, SIGINT);
      shown.out = view.out;
      std::vector<ParsedFrame> frames;
      if (parseFrames(shown.out, &frames, true) && !frames.empty()) shown.nanos = frames[0].nanos;
    } else {
      shown = firstFrame(h, "n00199", {});
    }
    if (!GetParam().stopsBeforeSecondLook) {
      kill(writer.pid, SIGCONT);
      EXPECT_EQ(waitForEnd(writer, 10'000), 0) << writer.out;
    }
    EXPECT_TRUE(countsFrom(shown, own)) << testing::PrintToString(shown.out);
    const Stopwatches done = decodeFile(home.dataFile());
    EXPECT_NE(findStopwatch(done, "n00000"), nullptr);
    ASSERT_NE(findStopwatch(done, "n00199"), nullptr);
    EXPECT_EQ(findStopwatch(done, "n00199")->start.wallSeconds, own.wallSeconds);
    // Otherwise the start's own timestamp was of another length and the
    // write stopped elsewhere: once more.
    if (misleads) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, JournalViewTest,
                         testing::Values(ViewCase{"journal_before_the_view", false},
                                         ViewCase{"journal_during_the_view", true},
                                         ViewCase{"save_ends_before_the_second_look", true, true}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace

namespace {

// ---------------------------------------------------------------------
// 11. A FUSE file system (passthrough_fs.c over a directory of the test's).

// Skips the test where the passthrough cannot be mounted.
#define SKIP_UNLESS_MOUNTED(mount)                                     \
  do {                                                                 \
    if (!(mount).missing().empty()) GTEST_SKIP() << (mount).missing(); \
  } while (0)

// A start of "aaa" (the first entry, so that its first bytes differ)
// stopped in the middle of its write to the data file, then killed: the
// journal is made and the file half written. The turn to commit it held
// on a FUSE file system is left too; it is removed, as its break after
// the bound is tested elsewhere.
bool killMidWrite(const ScratchHome& home, const std::string& turn) {
  RunningTicktrack start =
      startTicktrack(home, {"aaa"}, withFaults(home, "writestop@.stopwatches=100"));
  if (!waitUntil([&] { return processState(start.pid) == 'T'; }, 10'000)) return false;
  kill(start.pid, SIGKILL);
  waitForEnd(start, 10'000);
  unlink(turn.c_str());
  return fired(home, "writestop", ".stopwatches");
}

// Mounted again, it numbers every inode anew, as FUSE file systems without
// use_ino do: the journal of a save killed before the remount still rolls
// back after it.
TEST(JournalFuseTest, RemountThatRenumbersInodesStillRollsBack) {
  ScratchHome served, home;
  const std::string mountPoint = served.root + "/mount";
  home.setEntries({{getuid(), mountPoint}});
  const std::string before = withWork(40, "2024-05-01T08:00:00Z");
  served.writeData(before);
  ASSERT_EQ(link(served.dataFile().c_str(), (served.home + "/linked").c_str()), 0);
  const std::string data = mountPoint + "/.config/.stopwatches", journal = journalOf(data);
  ino_t first = 0;
  {
    PassthroughMount mount(served.home, mountPoint, 1'000'000);
    SKIP_UNLESS_MOUNTED(mount);
    first = inodeOf(data);
    ASSERT_TRUE(killMidWrite(home, served.dataFile() + ".commit"));
    ASSERT_NE(readFile(data), before);
  }
  PassthroughMount again(served.home, mountPoint, 2'000'000);
  SKIP_UNLESS_MOUNTED(again);
  ASSERT_NE(inodeOf(data), first);
  ASSERT_TRUE(fileExists(journal));
  EXPECT_EQ(runTicktrack(home, {"-c", "nothing"}).out, "Stopwatch 'nothing' does not exist.\n");
  EXPECT_TRUE(holds(served.dataFile(), before));
  EXPECT_FALSE(fileExists(journalOf(served.dataFile())));
}

// Two mounts of one directory with its real inode numbers, as two machines
// whose flock stays on each: a start on the first stops just before its
// commit (the journal's removal); a removal on the second finds the journal
// and would roll it back, but waits for the turn to commit, which the start
// holds; once the start has committed, the removal finds the journal gone
// and leaves the file as committed.
TEST(JournalFuseTest, RollbackWaitsForTheOtherMachinesCommit) {
  ScratchHome served, one, other;
  const std::string first = served.root + "/first", second = served.root + "/second";
  one.setEntries({{getuid(), first}});
  other.setEntries({{getuid(), second}});
  const std::string before = withWork(40, "2024-05-01T08:00:00Z");
  served.writeData(before);
  ASSERT_EQ(link(served.dataFile().c_str(), (served.home + "/linked").c_str()), 0);
  PassthroughMount firstMount(served.home, first, 0), secondMount(served.home, second, 0);
  SKIP_UNLESS_MOUNTED(firstMount);
  SKIP_UNLESS_MOUNTED(secondMount);

  RunningTicktrack start = startTicktrack(one, {"x"}, withFaults(one, "unlinkstop@.journal"));
  ASSERT_TRUE(waitUntil([&] { return processState(start.pid) == 'T'; }, 10'000));
  ASSERT_TRUE(fired(one, "unlinkstop", ".journal"));
  // Stopped where it finds the turn held, after it judged the journal.
  RunningTicktrack removal =
      startTicktrack(other, {"-c", "zz"}, withFaults(other, "openstop@.stopwatches.commit"));
  ASSERT_TRUE(waitUntil([&] { return processState(removal.pid) == 'T'; }, 10'000)) << removal.out;
  ASSERT_TRUE(fired(other, "openstop", ".commit"));
  kill(start.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(start, 10'000), 0);
  EXPECT_EQ(start.out, "");
  kill(removal.pid, SIGCONT);
  EXPECT_EQ(waitForEnd(removal, 30'000), 1);
  EXPECT_EQ(removal.out, "Stopwatch 'zz' does not exist.\n");
  const Stopwatches now = decodeFile(served.dataFile());
  EXPECT_NE(findStopwatch(now, "x"), nullptr) << testing::PrintToString(namesOf(now));
  EXPECT_TRUE(sameMapping(without(now, "x"), mappingOf(before)));
  EXPECT_FALSE(fileExists(journalOf(served.dataFile())));
}

}  // namespace
