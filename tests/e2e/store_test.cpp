// Start-up and the data file: where it lives, and saves that keep it whole.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "e2e/harness.h"

namespace {

constexpr uid_t otherUid = 65534;

// Runs the child as an unprivileged uid, so file permissions hold even when
// the tests run as root.
void becomeOtherUser() {
  if (setgroups(0, nullptr) != 0 || setgid(otherUid) != 0 || setuid(otherUid) != 0)
    _exit(125);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(StartUpTest, NoUserEntryEndsWithStatusOne) {
  ScratchHome home;
  home.setEntries({});
  const std::string line =
      "Error getting user home directory: user: unknown userid " + std::to_string(getuid()) + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"work"}, {"-t", "1s"}}) {
    RunResult r = runTicktrack(home, args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, line) << testing::PrintToString(args);
  }
  EXPECT_FALSE(fileExists(home.configDir()));
}

TEST(StartUpTest, HomeComesFromTheUserDatabaseNotTheEnvironment) {
  ScratchHome home;  // runs with HOME set to another directory
  EXPECT_EQ(runTicktrack(home, {"work"}).out, "");
  EXPECT_TRUE(fileExists(home.dataFile()));
  EXPECT_FALSE(fileExists(home.root + "/not-the-home"));
}

TEST(StartUpTest, EmptyHomeFieldIsRelativeToTheWorkingDirectory) {
  ScratchHome home;
  home.setEntries({{getuid(), ""}});
  std::string cwd = home.root + "/cwd";
  mkdir(cwd.c_str(), 0755);
  RunResult r = runTicktrack(home, {"work"}, inDirectory(cwd));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(findStopwatch(decodeFile(cwd + "/.config/.stopwatches"), "work"), nullptr);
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
  EXPECT_EQ(r.status, 0);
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
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});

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
  struct stat st {};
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
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Error saving stopwatches: write " + home.dataFile() + ".new: file too large\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

TEST(DataFileTest, LeftoverOfAKilledSaveIsNeverReadAndGoesAway) {
  ScratchHome home;
  home.writeData("{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}");
  writeFile(home.dataFile() + ".new", "{\n  \"a\": \"2024-09");
  EXPECT_EQ(runTicktrack(home, {"b"}).out, "");
  EXPECT_EQ(decodeFile(home.dataFile()).size(), 2u);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

class PermissionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run ticktrack as another uid";
    home.setEntries({{otherUid, home.home}});
    mkdir(home.configDir().c_str(), 0755);
  }
  ScratchHome home;
};

TEST_F(PermissionTest, UnwritableFileIsReportedAndKept) {
  const std::string before = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
  writeFile(home.dataFile(), before);
  RunResult r = runTicktrack(home, {"work"}, withChildSetup(becomeOtherUser));
  EXPECT_EQ(r.status, 0);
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
  RunResult r = runTicktrack(home, {"work"}, withChildSetup(becomeOtherUser));
  EXPECT_EQ(r.out, "Error saving stopwatches: open " + home.dataFile() + ": permission denied\n");
  EXPECT_EQ(readFile(home.dataFile()), before);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

TEST_F(PermissionTest, UnreadableFileBlocksTheCommands) {
  writeFile(home.dataFile(), "{}");
  chmod(home.dataFile().c_str(), 0600);
  for (const auto& args : std::vector<std::vector<std::string>>{{"work"}, {"-c", "work"}}) {
    RunResult r = runTicktrack(home, args, withChildSetup(becomeOtherUser));
    EXPECT_EQ(r.out, "Error loading stopwatches: open " + home.dataFile() + ": permission denied\n");
  }
}

TEST_F(PermissionTest, DirectoryRefusingNewFilesIsWrittenInPlace) {
  writeFile(home.dataFile(), "{}");
  chmod(home.dataFile().c_str(), 0666);
  chmod(home.configDir().c_str(), 0555);
  ino_t before = inodeOf(home.dataFile());
  RunResult r = runTicktrack(home, {"work"}, withChildSetup(becomeOtherUser));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(inodeOf(home.dataFile()), before);
  EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), "work"), nullptr);
}

TEST(ConcurrencyTest, SimultaneousStartsLoseNoEntry) {
  ScratchHome home;
  std::vector<RunningTicktrack> runs;
  for (int i = 0; i < 50; ++i) runs.push_back(startTicktrack(home, {"name" + std::to_string(i)}));
  for (RunningTicktrack& t : runs) EXPECT_EQ(waitForEnd(t, 10'000), 0);
  Stopwatches s = decodeFile(home.dataFile());
  EXPECT_EQ(s.size(), 50u);
  EXPECT_EQ(listDirectory(home.configDir()), std::vector<std::string>{".stopwatches"});
}

}  // namespace
