// The sync engines' conflict copies of the data file: which names are
// copies, and what a copy holds that the data file lacks.
#include "store/conflict_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "instant_at.h"
#include "store/json.h"
#include "support/files.h"

using namespace store;

namespace {

struct NameCase {
  const char* name;
  const char* file;
  bool copy;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// clang-format off
const NameCase nameCases[] = {
    {".sync-conflict-20261228-182000-ABCDEF7.stopwatches", ".stopwatches", true},
    {" (conflict_on_2026-12-28).stopwatches", ".stopwatches", true},
    {"stopwatches.sync-conflict-20261228-182000-ABCDEF7.json", "stopwatches.json", true},
    {"sw (conflict_on_2026-12-28)", "sw", true},
    {".stopwatches", ".stopwatches", false},
    {".stopwatches.journal", ".stopwatches", false},
    {".stopwatches.lock", ".stopwatches", false},
    {".syncthing..stopwatches.tmp", ".stopwatches", false},
    {".stopwatches.sync-conflict-20261228-182000-ABCDEF7", ".stopwatches", false},
    {".sync-conflict-2026122-182000-ABCDEF7.stopwatches", ".stopwatches", false},   // a digit short
    {".sync-conflict-20261228-182000-abcdef7.stopwatches", ".stopwatches", false},  // not an ID
    {".sync-conflict-20261228-182000-ABCDEF78.stopwatches", ".stopwatches", false},
    {" (conflict_on_).stopwatches", ".stopwatches", false},
    {" (conflict_on_2026-12-28).stopwatches~", ".stopwatches", false},
    {"x.sync-conflict-20261228-182000-ABCDEF7.stopwatches", ".stopwatches", false},
};
// clang-format on

class ConflictCopyNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ConflictCopyNameTest, IsTold) {
  EXPECT_EQ(isConflictCopyName(GetParam().name, GetParam().file), GetParam().copy);
}

INSTANTIATE_TEST_SUITE_P(Names, ConflictCopyNameTest, testing::ValuesIn(nameCases));

class ConflictCopiesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(config.c_str(), 0755), 0); }

  static std::string text(std::initializer_list<std::pair<const char*, long long>> entries) {
    Stopwatches s;
    for (const auto& [name, seconds] : entries) setStopwatch(s, name, instantAt(seconds));
    return encodeStopwatches(s).value;
  }
  static std::vector<std::string> paths(const std::vector<ConflictCopy>& copies) {
    std::vector<std::string> out;
    for (const ConflictCopy& c : copies) out.push_back(c.path);
    return out;
  }

  ScratchDirectory scratch;
  const std::string config = scratch.path + "/config";
  const std::string path = config + "/.stopwatches";
  const std::string syncthing = config + "/.sync-conflict-20261228-182000-ABCDEF7.stopwatches";
  const std::string unison = config + "/ (conflict_on_2026-12-28).stopwatches";
  const Stopwatches file = decodeStopwatches(text({{"a", 100}, {"b", 200}})).value;
};

// A name the data file lacks, and one it holds at another instant, are
// named; a copy holding nothing new (a removal, an older side) is not
// told; a copy that does not decode says why.
TEST_F(ConflictCopiesTest, CopiesHoldingWhatTheFileLacksAreFound) {
  writeFile(path, encodeStopwatches(file).value);
  writeFile(syncthing, text({{"a", 100}, {"c", 300}}));
  writeFile(unison, text({{"a", 150}, {"b", 200}}));
  writeFile(config + "/.sync-conflict-20261228-190000-ZZZZZZZ.stopwatches", text({{"a", 100}}));
  writeFile(config + "/ (conflict_on_2026-12-29).stopwatches", "<<<<<<< ours\n");
  writeFile(config + "/.stopwatches.journal", text({{"x", 1}}));
  const std::vector<ConflictCopy> copies = conflictCopies(path, file);
  ASSERT_EQ(paths(copies),
            (std::vector<std::string>{unison, config + "/ (conflict_on_2026-12-29).stopwatches",
                                      syncthing}));
  EXPECT_EQ(copies[0].names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(copies[1].names, (std::vector<std::string>{}));
  EXPECT_NE(copies[1].error, "");
  EXPECT_EQ(copies[2].names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(copies[2].error, "");
}

// The same moment written in another offset is no other instant.
TEST_F(ConflictCopiesTest, SameMomentInAnotherOffsetIsNotTold) {
  Stopwatches shifted;
  setStopwatch(shifted, "a", instantAt(100, 0, 3600));
  writeFile(syncthing, encodeStopwatches(shifted).value);
  EXPECT_TRUE(conflictCopies(path, file).empty());
}

// Behind a symbolic link the copies are beside the file it leads to, where
// the engine that syncs that file keeps them.
TEST_F(ConflictCopiesTest, BehindALinkTheTargetsDirectoryIsRead) {
  const std::string dotfiles = scratch.path + "/dotfiles";
  ASSERT_EQ(mkdir(dotfiles.c_str(), 0755), 0);
  writeFile(dotfiles + "/stopwatches.json", encodeStopwatches(file).value);
  ASSERT_EQ(symlink("../dotfiles/stopwatches.json", path.c_str()), 0);
  writeFile(syncthing, text({{"c", 300}}));  // beside the link: no copy of the target's name
  const std::string name = "/stopwatches.sync-conflict-20261228-182000-ABCDEF7.json";
  writeFile(dotfiles + name, text({{"d", 400}}));
  // Named as the link leads to it.
  const std::string copy = config + "/../dotfiles" + name;
  const std::vector<ConflictCopy> copies = conflictCopies(path, file);
  ASSERT_EQ(paths(copies), std::vector<std::string>{copy});
  EXPECT_EQ(copies[0].names, (std::vector<std::string>{"d"}));
}

}  // namespace
