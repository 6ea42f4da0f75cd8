/*
 * Checks the path arithmetic that leads from a home directory to the data file, the test a home
 * directory must pass, the making of missing directories, and the wording of system errors. The
 * path tests work on text alone and touch no files. The directory tests each run in a fresh
 * temporary directory, which is removed afterwards.
 */
#include "store/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "store/file_io.h"

using namespace store;

namespace {

struct JoinCase {
  const char* home;
  const char* configPath;
};

// Prints the home in quotes, so that the row with an empty one can be recognised.
void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << "home " << testing::PrintToString(std::string(c.home));
}

// Each join also cleans its result: in "a/../.." the first ".." cancels "a" and the second stays,
// giving "../.config", while at the root ".." has nowhere to go and is dropped.
const JoinCase joinCases[] = {
    {"/home/u", "/home/u/.config/.stopwatches"},
    {"/home/u/", "/home/u/.config/.stopwatches"},
    {"/", "/.config/.stopwatches"},
    {"", ".config/.stopwatches"},
    {"a/../b", "b/.config/.stopwatches"},
    {"//x//", "/x/.config/.stopwatches"},
    {"/home/./u/..", "/home/.config/.stopwatches"},
    {"/..", "/.config/.stopwatches"},
    {"../up", "../up/.config/.stopwatches"},
    {"a/../..", "../.config/.stopwatches"},
    {".", ".config/.stopwatches"},
};

class JoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, GivesTheDataFile) {
  std::string configDir = joinPath({GetParam().home, ".config"});
  EXPECT_EQ(joinPath({configDir, ".stopwatches"}), GetParam().configPath);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinTest, testing::ValuesIn(joinCases));

TEST(CleanPathTest, EmptyAndDotBecomeDot) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("./"), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("/../.."), "/");
  EXPECT_EQ(cleanPath("../../a"), "../../a");
}

TEST(JoinPathTest, SkipsLeadingEmptyElements) {
  // Were the empty elements kept and joined by slashes, a relative path would turn into one from
  // the root, "/a/b". With nothing but empty elements the result stays empty, unlike
  // cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath({"", "", "a", "b"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(ParentDirectoryTest, OfCleanedPaths) {
  EXPECT_EQ(parentDirectory("/home/u/.config/.stopwatches"), "/home/u/.config");
  EXPECT_EQ(parentDirectory(".config/.stopwatches"), ".config");
  EXPECT_EQ(parentDirectory("/.stopwatches"), "/");
  EXPECT_EQ(parentDirectory(".stopwatches"), ".");
}

// A home field that is not an absolute path would put the data file
// wherever a command runs: a failed lookup, naming the account.
TEST(CheckHomeTest, EmptyAndRelativeHomesAreFailures) {
  EXPECT_EQ(checkHome(1000, "").error, "user: userid 1000: the home directory field is empty");
  EXPECT_EQ(checkHome(1000, "home/u").error,
            "user: userid 1000: the home directory 'home/u' is not an absolute path");
  EXPECT_EQ(checkHome(7, ".").error,
            "user: userid 7: the home directory '.' is not an absolute path");
  // The newline is shown as \x0a, which keeps the message on one line.
  EXPECT_EQ(checkHome(7, "a\nb").error,
            "user: userid 7: the home directory 'a\\x0ab' is not an absolute path");
  // An accepted home comes back exactly as given: "//x" and the trailing slash are not cleaned
  // here.
  for (const char* home : {"/", "/home/u", "/home/u/", "//x"}) {
    Result<std::string> checked = checkHome(1000, home);
    EXPECT_TRUE(checked.ok()) << home << ": " << checked.error;
    EXPECT_EQ(checked.value, home);
  }
}

class MakeDirectoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ticktrack-location-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

TEST_F(MakeDirectoriesTest, MakesTheMissingParents) {
  std::string path = dir + "/a/b/.config";
  ASSERT_TRUE(makeDirectories(path).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(makeDirectories(path).ok()) << "a directory that is there is no failure";
}

// The step that failed is named, with its own errno, and nothing below it
// is tried.
TEST_F(MakeDirectoriesTest, NamesTheStepThatFailed) {
  // The temporary stream is closed at the end of this statement, so the file is there before the
  // next call. Being a regular file, it makes mkdir of "home" beneath it fail with ENOTDIR.
  std::ofstream(dir + "/file") << "x";
  Result<> made = makeDirectories(dir + "/file/home/.config");
  EXPECT_EQ(made.error, "mkdir " + dir + "/file/home: not a directory");
}

TEST(ErrorTextTest, IsLowerCased) {
  // The C library's own text starts with a capital, "Permission denied"; lower case lets it follow
  // a prefix such as "mkdir PATH: ".
  EXPECT_EQ(errorText(EACCES), "permission denied");
  EXPECT_EQ(errorText(EISDIR), "is a directory");
  EXPECT_EQ(errorText(ENOENT), "no such file or directory");
}

}  // namespace
