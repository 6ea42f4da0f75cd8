#include "store/location.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "store/file_io.h"

namespace {

struct JoinCase {
  const char* home;
  const char* configPath;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << "home " << testing::PrintToString(std::string(c.home));
}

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
  EXPECT_EQ(joinPath({"", "", "a", "b"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(ParentDirectoryTest, OfCleanedPaths) {
  EXPECT_EQ(parentDirectory("/home/u/.config/.stopwatches"), "/home/u/.config");
  EXPECT_EQ(parentDirectory(".config/.stopwatches"), ".config");
  EXPECT_EQ(parentDirectory("/.stopwatches"), "/");
  EXPECT_EQ(parentDirectory(".stopwatches"), ".");
}

TEST(ErrorTextTest, IsLowerCased) {
  EXPECT_EQ(errorText(EACCES), "permission denied");
  EXPECT_EQ(errorText(EISDIR), "is a directory");
  EXPECT_EQ(errorText(ENOENT), "no such file or directory");
}

}  // namespace
