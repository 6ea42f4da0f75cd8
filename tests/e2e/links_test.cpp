// A data file reached through symbolic links, as dotfile managers install
// it, one that must keep its ACL, and load errors that say where the damage
// is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "e2e/harness.h"
#include "store/file_io.h"
#include "store/json.h"

using namespace store;

namespace {

constexpr uid_t otherUid = 65534;

std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// How the data file's path leads to the file in the dotfiles directory.
struct LinkCase {
  const char* what;
  // Makes the links from dataFile into dotfiles (an existing directory) and
  // returns the file they end at.
  std::function<std::string(const std::string& dataFile, const std::string& dotfiles)> link;
};

const LinkCase linkCases[] = {
    {"absolute",
     [](const std::string& data, const std::string& dots) {
       EXPECT_EQ(symlink((dots + "/stopwatches").c_str(), data.c_str()), 0);
       return dots + "/stopwatches";
     }},
    {"relative",
     [](const std::string& data, const std::string&) {
       EXPECT_EQ(symlink("../../dotfiles/stopwatches", data.c_str()), 0);
       return parentDirectory(parentDirectory(data)) + "/../dotfiles/stopwatches";
     }},
    {"chain",
     [](const std::string& data, const std::string& dots) {
       EXPECT_EQ(symlink("middle", (dots + "/link").c_str()), 0);
       EXPECT_EQ(symlink("stopwatches", (dots + "/middle").c_str()), 0);
       EXPECT_EQ(symlink((dots + "/link").c_str(), data.c_str()), 0);
       return dots + "/stopwatches";
     }},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class SymlinkTest : public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    mkdir(home.configDir().c_str(), 0755);
    dotfiles = home.root + "/dotfiles";
    mkdir(dotfiles.c_str(), 0755);
  }
  std::vector<std::string> dotfileNames() const {
    std::vector<std::string> names;
    for (const std::string& n : listDirectory(dotfiles))
      if (n != "link" && n != "middle") names.push_back(n);
    return names;
  }
  ScratchHome home;
  std::string dotfiles;
};

// The file the links end at is replaced in its own directory, growing and
// shrinking, with its mode; the links stay exactly as they were.
TEST_P(SymlinkTest, TargetIsReplacedAndTheLinkStays) {
  std::string target = GetParam().link(home.dataFile(), dotfiles);
  const std::string link = linkText(home.dataFile());
  writeFile(target, dataFileText(3));
  chmod(target.c_str(), 0640);
  ino_t before = inodeOf(target);
  EXPECT_EQ(runTicktrack(home, {"new"}).out, "");
  EXPECT_EQ(decodeFile(target).size(), 4u);
  EXPECT_NE(inodeOf(target), before);  // replaced whole, not written over
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const char* old : {"entry000000", "entry000001", "entry000002", "new"})
    EXPECT_EQ(runTicktrack(home, {"-c", old}).out, "") << old;
  EXPECT_EQ(readFile(target), "{}");
  EXPECT_EQ(linkText(home.dataFile()), link);
  EXPECT_EQ(listDirectory(home.configDir()), dataFileAndLock());
  EXPECT_EQ(dotfileNames(), std::vector<std::string>{"stopwatches"});
}

// A link made before its file exists: the first start creates the file,
// 0644 before the umask, in the link's target directory.
TEST_P(SymlinkTest, DanglingLinkGetsItsFile) {
  std::string target = GetParam().link(home.dataFile(), dotfiles);
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "Stopwatch 'work' does not exist.\n");
  EXPECT_FALSE(fileExists(target));
  EXPECT_EQ(runTicktrack(home, {"work"}, withChildSetup([] { umask(0); })).out, "");
  EXPECT_NE(findStopwatch(decodeFile(target), "work"), nullptr);
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(dotfileNames(), std::vector<std::string>{"stopwatches"});
}

INSTANTIATE_TEST_SUITE_P(Links, SymlinkTest, testing::ValuesIn(linkCases),
                         [](const auto& test) { return std::string(test.param.what); });

TEST(DanglingLinkTest, MissingTargetDirectoryIsNamed) {
  ScratchHome home;
  mkdir(home.configDir().c_str(), 0755);
  const std::string dir = home.root + "/not-yet";
  ASSERT_EQ(symlink((dir + "/stopwatches").c_str(), home.dataFile().c_str()), 0);
  RunResult r = runTicktrack(home, {"work"});
  EXPECT_EQ(r.out, "Error saving stopwatches: open " + home.dataFile() +
                       ": the directory of its link's target, " + dir + ", does not exist\n");
  EXPECT_FALSE(fileExists(dir));
}

// A link that another account put in a .config anyone may write is not
// followed: no load, no save, and the file it points at stays as it is.
TEST(DanglingLinkTest, LinkOfAnotherAccountIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  ScratchHome home;
  mkdir(home.configDir().c_str(), 01777);
  chmod(home.configDir().c_str(), 01777);
  const std::string mine = home.home + "/notes.txt";
  writeFile(mine, "my notes");
  ASSERT_EQ(symlink(mine.c_str(), home.dataFile().c_str()), 0);
  ASSERT_EQ(lchown(home.dataFile().c_str(), otherUid, otherUid), 0);
  const std::string error = "open " + home.dataFile() + ": " + home.dataFile() +
                            " is a symbolic link of another account\n";
  EXPECT_EQ(runTicktrack(home, {"work"}).out, "Error loading stopwatches: " + error);
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "Error loading stopwatches: " + error);
  EXPECT_EQ(readFile(mine), "my notes");
}

// Runs a command of the acl package; its output.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A replaced data file keeps its access ACL and other extended attributes,
// and so its mode: the owning group gains no rights.
TEST(AttributesTest, AclAndAttributesAreKept) {
  ScratchHome home;
  home.writeData("{}");
  const std::string file = home.dataFile();
  if (runCommand("command -v setfacl").empty()) GTEST_SKIP() << "setfacl (package acl) missing";
  if (runCommand("setfacl -m u:4242:rw " + file + " 2>&1 && echo ok") != "ok\n")
    GTEST_SKIP() << "no ACLs on this file system";
  chmod(file.c_str(), 0640);  // group r--, mask r--
  runCommand("setfacl -m u:4242:rw " + file);
  const bool userAttributes = setxattr(file.c_str(), "user.origin", "sync", 4, 0) == 0;
  const std::string acl = runCommand("getfacl -cp " + file);
  ASSERT_NE(acl.find("user:4242:rw-"), std::string::npos) << acl;
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  EXPECT_EQ(runTicktrack(home, {"work"}).out, "");
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(runCommand("getfacl -cp " + file), acl);
  if (userAttributes) {
    char value[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "sync");
  }
}

// Every load error names the data file; a syntax error gives its line and
// column, counted from 1.
TEST(LoadMessageTest, ErrorsNameTheFileAndWhere) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // after the path and ": "
  } cases[] = {
      {"byte-order mark", "\xef\xbb\xbf{}", "line 1, column 1: invalid character"},
      {"cut short", "{\n  \"a\": \"2024-09-27T15:22:11Z\"", "line 2, column 30: unexpected end"},
      {"array", "[]", "the data file holds a JSON value that is not an object"},
      {"trailing garbage", "{}\n\nx", "line 3, column 1: invalid character after top-level"},
      {"CRLF, bad second member", "{\r\n  \"a\": null,\r\n  \"\xc3\xa9\": 5\r\n}",
       "the value of \"\xc3\xa9\" is neither"},
      {"column in characters", "{\"\xc3\xa9\xc3\xa9\" x", "line 1, column 7: "},
      {"bad timestamp", "{\"a\": \"yesterday\"}", "timestamp of \"a\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchHome home;
    home.writeData(c.text);
    RunResult r = runTicktrack(home, {"work"});
    const std::string start = "Error loading stopwatches: " + home.dataFile() + ": " + c.error;
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_EQ(readFile(home.dataFile()), c.text);
  }
}

// Whether text holds a control character other than a line's newline: C0,
// DEL, or a C1 control in UTF-8, which a terminal would act on.
bool holdsRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next < 0xa0))
      return true;
  }
  return false;
}

// Names with control characters, typed or read from the data file, never
// reach the terminal raw in a message.
TEST(ControlCharacterTest, MessagesEscapeThem) {
  const std::string names[] = {"esc\x1b[2J",
                               "csi\xc2\x9b"
                               "2J",
                               "osc\xc2\x9d"
                               "0;t\xc2\x9c",
                               "del\x7f", "bell\a"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    ScratchHome home;
    RunResult missing = runTicktrack(home, {"-c", name});
    EXPECT_EQ(missing.out.rfind("Stopwatch '", 0), 0u) << missing.out;
    EXPECT_FALSE(holdsRawControl(missing.out)) << testing::PrintToString(missing.out);
    // The name as the file holds it, with a timestamp that is not one.
    std::string file = "{\n  ";
    appendJsonString(file, name);
    file += ": \"yesterday\"\n}";
    home.writeData(file);
    RunResult load = runTicktrack(home, {"work"});
    EXPECT_EQ(load.out.rfind("Error loading stopwatches: ", 0), 0u) << load.out;
    EXPECT_FALSE(holdsRawControl(load.out)) << testing::PrintToString(load.out);
  }
}

}  // namespace
