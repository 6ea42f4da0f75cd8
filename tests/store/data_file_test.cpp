// Loading and saving, the side file and the lock, in process over a
// scratch directory (so they run in the cross builds too).
#include "store/data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "instant_at.h"
#include "store/journal.h"
#include "store/json.h"
#include "store/lock.h"

namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ticktrack-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/.stopwatches";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static Stopwatches mapping(std::initializer_list<const char*> names) {
    Stopwatches s;
    for (const char* n : names) setStopwatch(s, n, instantAt(1'727'450'531));
    return s;
  }
  static std::string text(const Stopwatches& s) { return encodeStopwatches(s).value; }

  std::string dir, path;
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
  EXPECT_EQ(read(path), text(mapping({"a", "b"})));
  Result<Stopwatches> back = loadStopwatches(path, lock);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(text(back.value), text(mapping({"a", "b"})));
  EXPECT_EQ(names(), (std::vector<std::string>{".stopwatches", ".stopwatches.lock"}));
}

// A file with a second link keeps its identity, and no side file is left.
TEST_F(StoreTest, HardLinkedFileIsWrittenInPlace) {
  write(path, text(mapping({"a"})));
  const std::string other = dir + "/other";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a", "b"})).ok());
  EXPECT_EQ(read(other), text(mapping({"a", "b"})));
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({})).ok());
  EXPECT_EQ(read(other), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{".stopwatches", ".stopwatches.lock", "other"}));
}

// A complete side file is what a save cut short meant to write: under the
// lock it is written in place and removed; without the lock it is only read.
TEST_F(StoreTest, CompleteSideFileFinishesTheSave) {
  const std::string wanted = text(mapping({"a", "b"}));
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    write(path, "{\n  \"a\": \"2024-09-27T15:22:1");  // torn mid-write
    ASSERT_EQ(writeJournal(journalPath(path), wanted), 0);
    StoreLock lock = locked ? lockStore(path, LockFile::create) : StoreLock{};
    Result<Stopwatches> loaded = loadStopwatches(path, lock);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(text(loaded.value), wanted);
    EXPECT_EQ(read(path), locked ? wanted : "{\n  \"a\": \"2024-09-27T15:22:1");
    EXPECT_EQ(fs::exists(journalPath(path)), !locked);
  }
}

// A side file cut short, or with a changed byte, never reached the data
// file: it is ignored, and removed under the lock.
TEST_F(StoreTest, TornSideFileIsIgnored) {
  const std::string wanted = text(mapping({"a", "b"}));
  ASSERT_EQ(writeJournal(journalPath(path), wanted), 0);
  const std::string whole = read(journalPath(path));
  std::string flipped = whole;
  flipped[3] ^= 1;
  for (const std::string& side : {whole.substr(0, whole.size() - 1), whole.substr(0, wanted.size()),
                                  flipped, std::string(whole.size(), '\0'), std::string()}) {
    write(path, text(mapping({"a"})));
    write(journalPath(path), side);
    std::string got;
    EXPECT_NE(readJournal(journalPath(path), &got), Journal::complete);
    StoreLock lock = lockStore(path, LockFile::create);
    Result<Stopwatches> loaded = loadStopwatches(path, lock);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(text(loaded.value), text(mapping({"a"})));
    EXPECT_FALSE(fs::exists(journalPath(path)));
  }
}

// New files that killed saves left are removed by the next save under the
// lock; names that only look alike stay.
TEST_F(StoreTest, LeftoversGoWithTheNextSave) {
  const std::vector<std::string> ours = {".stopwatches.new-12-345-0", ".stopwatches.new-1-2-3"};
  const std::vector<std::string> others = {".stopwatches.new", ".stopwatches.new-1-2",
                                           ".stopwatches.new-1-2-3-4", ".stopwatches.new-a-b-c",
                                           ".stopwatches.new-1-2-3.bak"};
  for (const auto& n : ours) write(dir + "/" + n, "");
  for (const auto& n : others) write(dir + "/" + n, "keep");
  ASSERT_TRUE(saveStopwatches(path, unlocked, mapping({"a"})).ok());
  EXPECT_TRUE(fs::exists(dir + "/" + ours[0]));  // not without the lock
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(saveStopwatches(path, lock, mapping({"a"})).ok());
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {".stopwatches", ".stopwatches.lock"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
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
  write(path, "{}");
  EXPECT_EQ(saveStopwatches(path, second, mapping({"a"})).error, second.error);
  EXPECT_EQ(read(path), "{}");
  first.release();
  EXPECT_TRUE(lockStore(path, LockFile::create, 1).held());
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
