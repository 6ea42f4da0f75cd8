// Loading and saving, the side file and the lock, in process over a
// scratch directory (so they run in the cross builds too).
#include "store/data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "instant_at.h"
#include "store/commit_turn.h"
#include "store/json.h"
#include "store/lock.h"
#include "store/side_file.h"
#include "support/fault_calls.h"
#include "support/files.h"

using namespace store;

namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  std::vector<std::string> names() const { return listDirectory(dir); }
  // Removes everything in the directory, for the next case of a table.
  void emptyDirectory() const {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }
  static Stopwatches mapping(std::initializer_list<const char*> names) {
    Stopwatches s;
    for (const char* n : names) setStopwatch(s, n, instantAt(1'727'450'531));
    return s;
  }
  static std::string text(const Stopwatches& s) { return encodeStopwatches(s).value; }

  ScratchDirectory scratch;
  std::string dir = scratch.path;
  std::string path = dir + "/.stopwatches";
  StoreLock unlocked;  // no lock, none needed
};

TEST_F(StoreTest, SaveThenLoadGivesTheMappingBack) {
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(lock.held());
  Result<Stopwatches> none = loadStopwatches(path, lock);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(names(), std::vector<std::string>{".stopwatches.lock"});

  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"b", "a"})).ok());
  EXPECT_EQ(readFile(path), text(mapping({"a", "b"})));
  Result<Stopwatches> back = loadStopwatches(path, lock);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(text(back.value), text(mapping({"a", "b"})));
  EXPECT_EQ(names(), (std::vector<std::string>{".stopwatches", ".stopwatches.lock"}));
}

// A file with a second link keeps its identity, and no side file is left.
TEST_F(StoreTest, HardLinkedFileIsWrittenInPlace) {
  writeFile(path, text(mapping({"a"})));
  const std::string other = dir + "/other";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a", "b"})).ok());
  EXPECT_EQ(readFile(other), text(mapping({"a", "b"})));
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({})).ok());
  EXPECT_EQ(readFile(other), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{".stopwatches", ".stopwatches.lock", "other"}));
}

// What the data file holds when a load meets a complete side file that a
// save over {a} meant to make {a, b}, and whether the load applies it.
struct SideFileCase {
  const char* what;
  // Changes the data file after the side file was made (before, wanted).
  std::function<void(const std::string& path, const std::string& before, const std::string& wanted)>
      change;
  bool applies;  // the side file's mapping loads; otherwise the data file's own
};

const char lunch[] =
    "{\n  \"a\": \"2024-09-27T15:22:11Z\",\n  \"lunch\": \"2021-06-01T00:00:00Z\"\n}";

const SideFileCase sideFileCases[] = {
    // Cut short before, during or after the in-place write, before its
    // commit: rolled back.
    {"killed_before_the_write", [](auto&, auto&, auto&) {}, true},
    {"write_cut_short",
     [](const std::string& p, const std::string& before, const std::string& wanted) {
       std::string torn = wanted.substr(0, 20) + before.substr(20);
       int fd = open(p.c_str(), O_WRONLY);
       ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), static_cast<ssize_t>(torn.size()));
       close(fd);
     },
     true},
    {"blocks_lost_as_zeros",
     [](const std::string& p, const std::string& before, auto&) {
       std::string zeros(before.size(), '\0');
       int fd = open(p.c_str(), O_WRONLY);
       ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
       close(fd);
     },
     true},
    {"write_done",
     [](const std::string& p, auto&, const std::string& wanted) {
       int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
       ASSERT_EQ(::write(fd, wanted.data(), wanted.size()), static_cast<ssize_t>(wanted.size()));
       close(fd);
     },
     true},
    // The user's own changes since: the side file is stale.
    {"edited_in_place",
     [](const std::string& p, auto&, auto&) {
       int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
       ASSERT_EQ(::write(fd, lunch, sizeof lunch - 1), static_cast<ssize_t>(sizeof lunch - 1));
       close(fd);
     },
     false},
    {"replaced_by_mv_with_the_old_content",
     [](const std::string& p, const std::string& before, auto&) {
       std::ofstream(p + ".edit", std::ios::binary) << before;
       ASSERT_EQ(rename((p + ".edit").c_str(), p.c_str()), 0);
     },
     false},
    {"replaced_by_mv_with_an_edit",
     [](const std::string& p, auto&, auto&) {
       std::ofstream(p + ".edit", std::ios::binary) << lunch;
       ASSERT_EQ(rename((p + ".edit").c_str(), p.c_str()), 0);
     },
     false},
};

void PrintTo(const SideFileCase& c, std::ostream* os) { *os << c.what; }

class SideFileTest : public StoreTest, public testing::WithParamInterface<SideFileCase> {};

// A complete side file is a rollback journal, applied only to its own file
// while that file holds what its save can have left (the content before,
// the new content, or a write cut short): the content before goes back,
// under the lock into the file and without it only in what loads; anything
// else is the user's, and the side file is stale: removed under the lock,
// ignored without it.
TEST_P(SideFileTest, AppliesOnlyToWhatItsSaveLeft) {
  const SideFileCase& c = GetParam();
  const std::string before = text(mapping({"a"}));
  const std::string wanted = text(mapping({"a", "b"}));
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    writeFile(path, before);
    ASSERT_EQ(writeSideFile(sideFilePath(path), bindingOf(path), wanted, before), 0);
    c.change(path, before, wanted);
    const std::string now = readFile(path);
    StoreLock lock = locked ? lockStore(path, LockFile::create) : StoreLock{};
    Result<Stopwatches> loaded = loadStopwatches(path, lock);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    if (c.applies) {
      EXPECT_EQ(text(loaded.value), before);
      EXPECT_EQ(readFile(path), locked ? before : now);
    } else {
      EXPECT_EQ(text(loaded.value), text(decodeStopwatches(now).value));
      EXPECT_EQ(readFile(path), now);
    }
    EXPECT_EQ(fs::exists(sideFilePath(path)), !locked);
  }
}

INSTANTIATE_TEST_SUITE_P(States, SideFileTest, testing::ValuesIn(sideFileCases),
                         [](const auto& test) { return std::string(test.param.what); });

// A side file bound to another file (the link was pointed elsewhere since)
// is stale, and the file the link points at now is left as it is.
TEST_F(StoreTest, SideFileOfAnotherFileIsStale) {
  const std::string elsewhere = dir + "/elsewhere";
  writeFile(elsewhere, text(mapping({"a"})));
  writeFile(dir + "/other", lunch);
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  ASSERT_EQ(writeSideFile(sideFilePath(path), bindingOf(elsewhere), text(mapping({"a", "b"})),
                          text(mapping({"a"}))),
            0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((dir + "/other").c_str(), path.c_str()), 0);
  StoreLock lock = lockStore(path, LockFile::create);
  Result<Stopwatches> loaded = loadStopwatches(path, lock);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(text(loaded.value), text(decodeStopwatches(lunch).value));
  EXPECT_EQ(readFile(dir + "/other"), lunch);
  EXPECT_FALSE(fs::exists(sideFilePath(path)));
}

// A side file cut short, with a changed byte, with content that is not a
// mapping or none, or larger than any save writes, never reached the data
// file: it is ignored, and removed under the lock, without being read.
TEST_F(StoreTest, TornOrOddSideFileIsIgnored) {
  const std::string before = text(mapping({"a"}));
  const std::string wanted = text(mapping({"a", "b"}));
  writeFile(path, before);
  ASSERT_EQ(writeSideFile(sideFilePath(path), bindingOf(path), wanted, before), 0);
  const std::string whole = readFile(sideFilePath(path));
  std::string flipped = whole;
  flipped[3] ^= 1;
  ASSERT_EQ(writeSideFile(sideFilePath(path), bindingOf(path), "[]", before), 0);
  const std::string notAMapping = readFile(sideFilePath(path));
  ASSERT_EQ(writeSideFile(sideFilePath(path), bindingOf(path), "", before), 0);
  const std::string empty = readFile(sideFilePath(path));
  const std::string sparse = "sparse";
  for (const std::string& side :
       {whole.substr(0, whole.size() - 1), whole.substr(0, wanted.size()), flipped,
        std::string(whole.size(), '\0'), std::string(), notAMapping, empty, sparse}) {
    SCOPED_TRACE(testing::PrintToString(side.substr(0, 40)));
    writeFile(path, before);
    writeFile(sideFilePath(path), side);
    if (side == sparse) {
      ASSERT_EQ(truncate(sideFilePath(path).c_str(), off_t{3} << 29), 0);
    }
    if (side != notAMapping && side != empty) {
      EXPECT_NE(readSideFile(sideFilePath(path)).state, SideFile::State::complete);
    }
    StoreLock lock = lockStore(path, LockFile::create);
    Result<Stopwatches> loaded = loadStopwatches(path, lock);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(text(loaded.value), before);
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(fs::exists(sideFilePath(path)));
  }
}

// New files that killed saves left, last changed longer ago than the lock's
// bound, are removed by the next save under the lock. A newer one may be a
// save of another machine going on, and names that only look alike stay.
// The age is the change time: a fresh file whose modification time reads
// long ago (an NFS client's exclusive create leaves a verifier there until
// it sets the attributes) is a save going on.
TEST_F(StoreTest, LeftoversGoWithTheNextSave) {
  const std::vector<std::string> ours = {".stopwatches.new-12-345-0", ".stopwatches.new-1-2-3"};
  const std::vector<std::string> others = {
      ".stopwatches.new",        ".stopwatches.new-1-2",           ".stopwatches.new-1-2-3-4",
      ".stopwatches.new-a-b-c",  ".stopwatches.new-1-2-3.bak",     ".stopwatches.new-2024-06-30",
      ".stopwatches.new-0-01-2", ".stopwatches.new-1-1000000000-0"};
  const std::string justChanged = ".stopwatches.new-99-1-0";  // another machine's
  const std::string verifier = ".stopwatches.new-98-1-0";     // as an NFS create leaves it
  const int bound = static_cast<int>(storeLockWait / nanosPerSecond);
  FaultCalls calls({});
  for (const auto& n : ours) writeFile(dir + "/" + n, "");
  for (const auto& n : others) writeFile(dir + "/" + n, "keep");
  writeFile(dir + "/" + justChanged, "keep");
  writeFile(dir + "/" + verifier, "");
  const timespec longAgo[2] = {{1'234'567, 0}, {1'234'567, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + verifier).c_str(), longAgo, 0), 0);
  std::string aged = dir + "/" + ours[0] + "|" + dir + "/" + ours[1];
  for (const auto& n : others) aged += "|" + dir + "/" + n;
  calls.fakeAge(aged, bound + 1);
  calls.fakeAge(dir + "/" + justChanged, bound - 5);

  ASSERT_TRUE(saveStopwatches(path, unlocked, mapping({"a"})).ok());
  EXPECT_TRUE(fs::exists(dir + "/" + ours[0]));  // not without the lock
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a"})).ok());
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {justChanged, verifier, ".stopwatches", ".stopwatches.lock"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// Where a server stamps the files (NFS here), a leftover's age is counted
// from the server's now, the change time of a file made there to ask it,
// and never from this machine's clock: the server's clock here is two
// minutes behind this machine's (each time read of the directory's files
// two minutes earlier), so another machine's new file made just now stays,
// and only one the server stamped longer ago than the lock's bound goes;
// the file made to ask is not left. Where no file can be made to ask, no
// leftover goes.
TEST_F(StoreTest, LeftoverOnAServerIsAgedByTheServersClock) {
  const int bound = static_cast<int>(storeLockWait / nanosPerSecond);
  const std::string fresh = ".stopwatches.new-99-1-0";    // another machine's, just made
  const std::string stale = ".stopwatches.new-12-345-0";  // a killed save's
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    bool staleGoes;
  } cases[] = {
      {"server asked", {}, true},
      {"server cannot be asked",
       {Fault{Call::open, EACCES, dir + "/.stopwatches.new-*"}
            .withFlags(O_CREAT, O_CREAT)
            .onCall(1)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyDirectory();
    writeFile(dir + "/" + fresh, "");
    writeFile(dir + "/" + stale, "");
    StoreLock lock = lockStore(path, LockFile::create);
    ASSERT_TRUE(lock.held());
    {
      FaultCalls calls(c.faults);
      calls.fakeType(dir, NFS_SUPER_MAGIC);
      calls.fakeAge(dir + "/" + stale, bound + 121);
      calls.fakeAge(dir + "/*", 120);
      ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a"})).ok());
      for (size_t i = 0; i < c.faults.size(); ++i) EXPECT_GT(calls.timesFired(i), 0);
    }
    std::vector<std::string> expected = {fresh, ".stopwatches", ".stopwatches.lock"};
    if (!c.staleGoes) expected.push_back(stale);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
  }
}

// Another machine's command may change the file between a load and its
// save, past the lock: the save then writes nothing and says so, on either
// path, and once loaded again it goes through.
TEST_F(StoreTest, SaveFindsTheFileChangedSinceItsLoad) {
  struct Case {
    const char* what;
    bool linked;  // a second hard link: written in place
    std::function<void(const std::string&)> change;
  };
  const std::string other = "{\n  \"other\": \"2024-09-27T15:22:11Z\"\n}";
  const Case cases[] = {
      {"replaced", false,
       [&](const std::string& p) {
         writeFile(p + ".theirs", other);
         ASSERT_EQ(rename((p + ".theirs").c_str(), p.c_str()), 0);
       }},
      {"written_in_place", true, [&](const std::string& p) { writeFile(p, other); }},
      {"removed", false, [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyDirectory();
    writeFile(path, text(mapping({"a"})));
    if (c.linked) {
      ASSERT_EQ(link(path.c_str(), (dir + "/second").c_str()), 0);
    }
    StoreLock lock = lockStore(path, LockFile::create);
    FileStamp stamp;
    Result<Stopwatches> loaded = loadStopwatches(path, lock, &stamp);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(stamp.exists);
    const std::string before = readFile(path);
    c.change(path);
    const std::string changed = fs::exists(path) ? readFile(path) : "";
    setStopwatch(loaded.value, "b", instantAt(1'727'450'531));
    Result<Saved> saved = saveStopwatches(path, lock, loaded.value, &stamp);
    ASSERT_TRUE(saved.ok()) << saved.error;
    EXPECT_EQ(saved.value, Saved::fileChanged);
    EXPECT_EQ(fs::exists(path) ? readFile(path) : "", changed);

    loaded = loadStopwatches(path, lock, &stamp);
    ASSERT_TRUE(loaded.ok());
    setStopwatch(loaded.value, "b", instantAt(1'727'450'531));
    saved = saveStopwatches(path, lock, loaded.value, &stamp);
    ASSERT_TRUE(saved.ok()) << saved.error;
    EXPECT_EQ(saved.value, Saved::done);
    EXPECT_NE(readFile(path).find("\"b\""), std::string::npos);
    std::vector<std::string> left = {".stopwatches", ".stopwatches.lock"};
    if (c.linked) left.push_back("second");
    EXPECT_EQ(names(), left);
  }
}

// A file made where the load found none is a change too.
TEST_F(StoreTest, SaveFindsAFileMadeSinceItsLoad) {
  StoreLock lock = lockStore(path, LockFile::create);
  FileStamp stamp;
  ASSERT_TRUE(loadStopwatches(path, lock, &stamp).ok());
  EXPECT_FALSE(stamp.exists);
  writeFile(path, "{}");
  Result<Saved> saved = saveStopwatches(path, lock, mapping({"a"}), &stamp);
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(saved.value, Saved::fileChanged);
  EXPECT_EQ(readFile(path), "{}");
}

TEST_F(StoreTest, LockIsExclusiveAndBounded) {
  StoreLock first = lockStore(path, LockFile::create);
  ASSERT_TRUE(first.held());
  struct stat st{};
  ASSERT_EQ(stat(lockPath(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StoreLock second = lockStore(path, LockFile::create, 1);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.error,
            "lock " + path + ": another command has held it for 0 s without letting go");
  writeFile(path, "{}");
  EXPECT_EQ(saveStopwatches(path, second, mapping({"a"})).error, second.error);
  EXPECT_EQ(readFile(path), "{}");
  first.release();
  EXPECT_TRUE(lockStore(path, LockFile::create, 1).held());
}

// The lock file is open for writing, which an NFSv4 client needs for an
// exclusive flock, and never written: still empty, mode 0600.
TEST_F(StoreTest, LockFileIsOpenForWritingAndNeverWritten) {
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(fcntl(lock.fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a"})).ok());
  struct stat st{};
  ASSERT_EQ(stat(lockPath(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// The turn names its holder and is renewed while held; one that names
// another (a waiter broke it) is lost, is not committed under, and is not
// removed by the holder that lost it. (From here on the process takes the
// turn in every save, as a command does once it took it as its lock.)
TEST_F(StoreTest, TurnNamesItsHolderAndIsLostToAnother) {
  const std::string turnPath = path + ".commit";
  CommitTurn turn;
  ASSERT_EQ(turn.takeAsLock(path, storeLockWait), 0);
  const std::string first = readFile(turnPath);
  EXPECT_EQ(first.rfind(std::to_string(getpid()) + " ", 0), 0u) << first;
  EXPECT_FALSE(commitTurnLost());
  CommitTurn other;
  EXPECT_EQ(other.takeAsLock(path, 0), 0);  // this process holds it already
  EXPECT_FALSE(other.held());
  // Renewed: the content changes, its holder stays.
  const auto start = std::chrono::steady_clock::now();
  while (readFile(turnPath) == first &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string renewed = readFile(turnPath);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(renewed.substr(0, renewed.rfind(' ')), first.substr(0, first.rfind(' ')));
  // Broken and taken by another: lost, so a save does not commit.
  ASSERT_EQ(unlink(turnPath.c_str()), 0);
  writeFile(turnPath, "4321 0123456789abcdef 0000000000\n");
  writeFile(path, "{}");
  FileStamp stamp;
  ASSERT_TRUE(loadStopwatches(path, unlocked, &stamp).ok());
  Result<Saved> saved = saveStopwatches(path, unlocked, mapping({"a"}), &stamp);
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(saved.value, Saved::fileChanged);
  EXPECT_EQ(readFile(path), "{}");
  EXPECT_FALSE(commitTurnLost());  // given back: none held now
  turn.release();
  EXPECT_EQ(readFile(turnPath), "4321 0123456789abcdef 0000000000\n");
  // Held by another that is alive: a try of 0 says so.
  CommitTurn tried;
  EXPECT_EQ(tried.takeAsLock(path, 0), EWOULDBLOCK);
}

// A wait of 0 only tries: busy while another holds the lock, no error.
TEST_F(StoreTest, LockTriedWithoutWaiting) {
  StoreLock first = lockStore(path, LockFile::create);
  ASSERT_TRUE(first.held());
  StoreLock tried = lockStore(path, LockFile::create, 0);
  EXPECT_FALSE(tried.held());
  EXPECT_TRUE(tried.busy);
  EXPECT_EQ(tried.error, "");
  first.release();
  StoreLock free = lockStore(path, LockFile::create, 0);
  EXPECT_TRUE(free.held());
  EXPECT_FALSE(free.busy);
}

// A lock held by another command that flock answers EACCES (as a record
// lock may be) is held, not a refusal of rights: a wait of 0 says busy,
// a wait asks again and takes it.
TEST_F(StoreTest, LockAnsweredEaccesIsHeldByAnother) {
  {
    FaultCalls calls({{Call::flock, EACCES, lockPath(path)}});
    StoreLock tried = lockStore(path, LockFile::create, 0);
    EXPECT_FALSE(tried.held());
    EXPECT_TRUE(tried.busy);
    EXPECT_EQ(tried.error, "");
    EXPECT_GT(calls.timesFired(0), 0);
  }
  FaultCalls calls({Fault{Call::flock, EACCES, lockPath(path)}.onCall(1)});
  StoreLock waited = lockStore(path, LockFile::create);
  EXPECT_TRUE(waited.fd.isOpen());
  EXPECT_EQ(waited.error, "");
  EXPECT_GT(calls.timesFired(0), 0);
}

// On SMB flock is not trusted: no flock is asked for, and the turn is the
// lock, as where flock is refused (a wait of 0 says busy and makes none).
// (From here on the process takes the turn in every save.)
TEST_F(StoreTest, LockOnSmbIsTheTurn) {
  FaultCalls calls({});
  calls.fakeType(dir + "|" + dir + "/*", 0xFF534D42);  // CIFS
  StoreLock tried = lockStore(path, LockFile::create, 0);
  EXPECT_FALSE(tried.held());
  EXPECT_TRUE(tried.busy);
  EXPECT_FALSE(fs::exists(path + ".commit"));
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(lock.held()) << lock.error;
  EXPECT_FALSE(lock.fd.isOpen());
  EXPECT_TRUE(lock.turn.held());
  EXPECT_TRUE(fs::exists(path + ".commit"));
  EXPECT_EQ(calls.succeeded(Call::flock, ""), 0);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a"})).ok());
  lock.release();
  EXPECT_EQ(names(), (std::vector<std::string>{".stopwatches", ".stopwatches.lock"}));
}

// What is at the lock's or the side file's name and is not the account's
// own regular file with one name is refused, and left exactly as it is. A
// side file with a second name is read as the account's own (a
// hard-linked snapshot of a home), and left as it is too.
TEST_F(StoreTest, OtherFilesAtTheirNamesAreLeftAlone) {
  const std::string mine = dir + "/mine";
  writeFile(mine, "keep");
  ASSERT_EQ(chmod(mine.c_str(), 0644), 0);
  ASSERT_EQ(link(mine.c_str(), lockPath(path).c_str()), 0);
  ASSERT_EQ(link(mine.c_str(), sideFilePath(path).c_str()), 0);
  struct stat before{};
  ASSERT_EQ(stat(mine.c_str(), &before), 0);
  StoreLock lock = lockStore(path, LockFile::create);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error, "lock " + path + ": " + lockPath(path) + " is not the account's own file");
  EXPECT_EQ(writeSideFile(sideFilePath(path), bindingOf(mine), "{}", "keep"), EEXIST);
  EXPECT_EQ(readSideFile(sideFilePath(path)).state, SideFile::State::torn);
  struct stat after{};
  ASSERT_EQ(stat(mine.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(mine), "keep");
}

TEST_F(StoreTest, LockFileIsMadeOnlyWhenAsked) {
  StoreLock lock = lockStore(path, LockFile::ifPresent);
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.absent);
  EXPECT_EQ(lock.error, "");
  EXPECT_TRUE(names().empty());
  // No directory: nothing to lock, and the save says why it fails.
  StoreLock none = lockStore(dir + "/missing/.stopwatches", LockFile::create);
  EXPECT_FALSE(none.held());
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(saveStopwatches(dir + "/missing/.stopwatches", none, mapping({"a"})).error,
            "open " + dir + "/missing/.stopwatches: no such file or directory");
}

}  // namespace
