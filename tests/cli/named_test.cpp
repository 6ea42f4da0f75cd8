// The named commands over a store in memory: every outcome, the lock each
// one takes, and the bounded retry of a save that finds the file changed.
#include "cli/named.h"

#include <gtest/gtest.h>

#include <optional>

#include "cli/fake_store.h"
#include "instant_at.h"

using namespace store;
using namespace cli;

namespace {

const Instant recorded = instantAt(1'727'450'531, 250'000'000, 7200);

Stopwatches mapping(std::initializer_list<const char*> names) {
  Stopwatches s;
  for (const char* n : names) setStopwatch(s, n, recorded);
  return s;
}

bool sameInstant(const Instant& a, const Instant& b) {
  return a.wallSeconds == b.wallSeconds && a.wallNanos == b.wallNanos &&
         a.offsetSeconds == b.offsetSeconds;
}

std::vector<std::string> names(const Stopwatches& s) {
  std::vector<std::string> out;
  for (const Stopwatch& w : s) out.push_back(w.name);
  return out;
}

class NamedCommandTest : public testing::Test {
 protected:
  Outcome named(std::string_view name) {
    Sink sink = out.sink();
    return namedStopwatch(fake.store(), sink, name);
  }
  Outcome clear(std::string_view name) {
    Sink sink = out.sink();
    return clearStopwatch(fake.store(), sink, name);
  }
  static int status(const Outcome& o) {
    const Exit* e = std::get_if<Exit>(&o);
    return e ? e->status : -1;
  }

  FakeStore fake;
  CapturedOutput out;
};

TEST_F(NamedCommandTest, StartOfANewNameRecordsNowAndPrintsNothing) {
  fake.file = mapping({"other"});
  Instant before = localWallNow();
  Outcome o = named("work");
  Instant after = localWallNow();
  EXPECT_EQ(status(o), 0);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try create", "load held", "save"}));
  ASSERT_EQ(names(fake.file), (std::vector<std::string>{"other", "work"}));
  const Stopwatch* work = findStopwatch(fake.file, "work");
  EXPECT_FALSE(work->start.hasMonotonic);
  EXPECT_LE(difference(before, work->start), 0);
  EXPECT_LE(difference(work->start, after), 0);
}

TEST_F(NamedCommandTest, ViewOfARecordedNameShowsItsInstantAndSavesNothing) {
  fake.file = mapping({"work"});
  Outcome o = named("work");
  const Show* show = std::get_if<Show>(&o);
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(sameInstant(show->start, recorded));
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(fake.count("save"), 0);
}

TEST_F(NamedCommandTest, ViewDoesNotWaitForTheLock) {
  fake.file = mapping({"work"});
  fake.lockBusy = true;
  EXPECT_TRUE(std::holds_alternative<Show>(named("work")));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try create", "load busy"}));
}

TEST_F(NamedCommandTest, StartWaitsForTheLockAndLoadsAgain) {
  fake.lockBusy = true;
  EXPECT_EQ(status(named("work")), 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try create", "load busy", "wait create",
                                                  "load held", "save"}));
  EXPECT_NE(findStopwatch(fake.file, "work"), nullptr);
}

TEST_F(NamedCommandTest, RemovalForgetsTheNameAndPrintsNothing) {
  fake.file = mapping({"other", "work"});
  EXPECT_EQ(status(clear("work")), 0);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(names(fake.file), std::vector<std::string>{"other"});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try ifPresent", "load held", "save"}));
}

TEST_F(NamedCommandTest, RemovalWithoutALockFileMakesOneBeforeItSaves) {
  fake.file = mapping({"work"});
  fake.lockFileAbsent = true;
  EXPECT_EQ(status(clear("work")), 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try ifPresent", "load absent", "wait create",
                                                  "load held", "save"}));
  EXPECT_TRUE(fake.file.empty());
}

// A missing name is reported at once, with control characters escaped,
// whether or not the lock is free or its file there; no lock file is made.
TEST_F(NamedCommandTest, MissingNameIsReportedAtOnceAndNothingSaved) {
  for (auto [busy, absent] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(testing::Message() << "busy " << busy << ", absent " << absent);
    fake = FakeStore();
    out = CapturedOutput();
    fake.file = mapping({"work"});
    fake.lockBusy = busy;
    fake.lockFileAbsent = absent;
    EXPECT_EQ(status(clear("a\x01"
                           "b\x7f")),
              1);
    EXPECT_EQ(out.text, "Stopwatch 'a\\x01b\\x7f' does not exist.\n");
    EXPECT_EQ(fake.calls.size(), 2u) << testing::PrintToString(fake.calls);
    EXPECT_EQ(fake.count("save"), 0);
  }
}

// A data file found absent is looked for again inside the turn to commit
// before a removal says the name does not exist: another machine's rename
// can hide the file for a moment.
TEST_F(NamedCommandTest, RemovalLooksForAnAbsentFileAgainInsideTheTurn) {
  const std::string noSuchName = "Stopwatch 'work' does not exist.\n";
  struct Case {
    const char* what;
    bool fileThere;
    bool lockFileAbsent;
    int hidingLoads;
    std::optional<std::string> turnError;
    int status;
    std::string out;
    std::vector<std::string> calls;
  };
  // clang-format off
  const Case cases[] = {
      {"hidden for a moment", true, false, 1, {}, 0, "",
       {"try ifPresent", "load held", "turn", "load held", "save"}},
      // The lock is waited for once there is a change to save, and the turn
      // is not held meanwhile.
      {"hidden, without a lock file", true, true, 1, {}, 0, "",
       {"try ifPresent", "load absent", "turn", "load absent", "wait create", "load held", "save"}},
      {"not there", false, false, 0, {}, 1, noSuchName,
       {"try ifPresent", "load held", "turn", "load held"}},
      {"no turn to be had", true, false, 1, "lock PATH: input/output error", 1,
       "Error loading stopwatches: lock PATH: input/output error\n",
       {"try ifPresent", "load held", "turn"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakeStore();
    out = CapturedOutput();
    fake.fileThere = c.fileThere;
    fake.lockFileAbsent = c.lockFileAbsent;
    if (c.fileThere) fake.file = mapping({"other", "work"});
    fake.hidingLoads = c.hidingLoads;
    fake.turnError = c.turnError;
    EXPECT_EQ(status(clear("work")), c.status);
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(fake.calls, c.calls);
    if (c.status == 0) {
      EXPECT_EQ(names(fake.file), std::vector<std::string>{"other"});
    }
  }
}

TEST_F(NamedCommandTest, NamesAreLookedUpInTheirStoredForm) {
  // A byte that is not UTF-8 is stored, and found, as U+FFFD.
  fake.file = mapping({"\xef\xbf\xbd"});
  EXPECT_TRUE(std::holds_alternative<Show>(named("\xff")));
  EXPECT_EQ(status(clear("\xfe")), 0);
  EXPECT_TRUE(fake.file.empty());
}

TEST_F(NamedCommandTest, LoadErrorIsReportedAndNothingSaved) {
  for (bool removal : {false, true}) {
    fake = FakeStore();
    out = CapturedOutput();
    fake.failingLoads = 1;
    EXPECT_EQ(status(removal ? clear("work") : named("work")), 1);
    EXPECT_EQ(out.text, "Error loading stopwatches: " + fake.loadError + "\n");
    EXPECT_EQ(fake.count("save"), 0);
    EXPECT_EQ(fake.calls.size(), 2u) << testing::PrintToString(fake.calls);
  }
}

// A load without the lock may have met another command's in-place write
// half done: it is made again once the lock is got.
TEST_F(NamedCommandTest, LoadThatFailedWhileTheLockWasBusyIsMadeAgain) {
  for (bool removal : {false, true}) {
    fake = FakeStore();
    out = CapturedOutput();
    fake.file = mapping({"work"});
    fake.lockBusy = true;
    fake.failingLoads = 1;
    Outcome o = removal ? clear("work") : named("work");
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(fake.count("wait create"), 1);
    EXPECT_EQ(status(o), removal ? 0 : -1);
    EXPECT_EQ(std::holds_alternative<Show>(o), !removal);
  }
}

TEST_F(NamedCommandTest, SaveErrorIsReported) {
  for (bool removal : {false, true}) {
    fake = FakeStore();
    out = CapturedOutput();
    fake.file = mapping({"work"});
    fake.saveError = "rename /x: input/output error";
    EXPECT_EQ(status(removal ? clear("work") : named("new")), 1);
    EXPECT_EQ(out.text, "Error saving stopwatches: rename /x: input/output error\n");
    EXPECT_EQ(fake.count("save"), 1);
  }
}

// Where start-up could not make the directory, a failed save names that
// step, the cause, rather than the open that followed from it.
TEST_F(NamedCommandTest, SaveErrorNamesTheDirectoryStartUpCouldNotMake) {
  fake.directoryError = "mkdir /.config: permission denied";
  fake.saveError = "open /.config/.stopwatches: no such file or directory";
  EXPECT_EQ(status(named("work")), 1);
  EXPECT_EQ(out.text, "Error saving stopwatches: mkdir /.config: permission denied\n");

  // The removal of a missing name says so: there is nothing to save.
  out = CapturedOutput();
  EXPECT_EQ(status(clear("work")), 1);
  EXPECT_EQ(out.text, "Stopwatch 'work' does not exist.\n");
}

// Another machine's command changed the file between the load and the
// save: the command takes the turn, loads again, makes its change again,
// and keeps what the other one did.
TEST_F(NamedCommandTest, FileChangedOnceIsLoadedAndChangedAgain) {
  fake.file = mapping({"work"});
  fake.changedSaves = 1;
  fake.otherChange = [](Stopwatches& s) { setStopwatch(s, "theirs", recorded); };
  EXPECT_EQ(status(named("mine")), 0);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"try create", "load held", "save", "turn",
                                                  "load held", "save"}));
  EXPECT_EQ(names(fake.file), (std::vector<std::string>{"mine", "theirs", "work"}));

  fake = FakeStore();
  fake.file = mapping({"work", "gone"});
  fake.changedSaves = 1;
  fake.otherChange = [](Stopwatches& s) { (void)removeStopwatch(s, "work"); };
  EXPECT_EQ(status(clear("gone")), 0);
  EXPECT_TRUE(fake.file.empty());
}

// The name the start was to record was started meanwhile by the other
// command: this one now shows it, and writes nothing.
TEST_F(NamedCommandTest, StartWhoseNameAppearedMeanwhileShowsIt) {
  fake.changedSaves = 1;
  fake.otherChange = [](Stopwatches& s) { setStopwatch(s, "work", recorded); };
  Outcome o = named("work");
  const Show* show = std::get_if<Show>(&o);
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(sameInstant(show->start, recorded));
  EXPECT_EQ(fake.saves, 0);
  EXPECT_EQ(out.text, "");

  // A removal whose name went meanwhile says it does not exist.
  fake = FakeStore();
  out = CapturedOutput();
  fake.file = mapping({"work"});
  fake.changedSaves = 1;
  fake.otherChange = [](Stopwatches& s) { s.clear(); };
  EXPECT_EQ(status(clear("work")), 1);
  EXPECT_EQ(out.text, "Stopwatch 'work' does not exist.\n");
}

TEST_F(NamedCommandTest, FailedTurnIsReported) {
  fake.changedSaves = 1;
  fake.turnError = "lock /x: other machines' commands held the turn to commit for 60 s";
  EXPECT_EQ(status(named("work")), 1);
  EXPECT_EQ(out.text, "Error saving stopwatches: " + *fake.turnError + "\n");
  EXPECT_EQ(fake.count("load held"), 1);
}

// A file changed before every save gives up after saveRounds saves; one
// round fewer still saves.
TEST_F(NamedCommandTest, RetryIsBoundedToTenRounds) {
  ASSERT_EQ(saveRounds, 10);
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "start");
    fake = FakeStore();
    out = CapturedOutput();
    fake.file = mapping({"work"});
    fake.changedSaves = saveRounds + 1;
    EXPECT_EQ(status(removal ? clear("work") : named("new")), 1);
    EXPECT_EQ(out.text, "Error saving stopwatches: " + fake.path +
                            ": changed by other commands 10 times while this one saved\n");
    EXPECT_EQ(fake.count("save"), saveRounds);
    EXPECT_EQ(fake.count("turn"), saveRounds - 1);
    EXPECT_EQ(fake.saves, 0);

    fake = FakeStore();
    out = CapturedOutput();
    fake.file = mapping({"work"});
    fake.changedSaves = saveRounds - 1;
    EXPECT_EQ(status(removal ? clear("work") : named("new")), 0);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(fake.count("save"), saveRounds);
    EXPECT_EQ(fake.saves, 1);
  }
}

}  // namespace

// A conflict copy that holds what the data file lacks is told by every
// named command that loaded, after its change (the mapping looked with is
// the one it ended with), and the command ends as it would without it: a
// start still starts, and prints the note where it would print nothing.
// A load that failed looks for none.
TEST(ConflictCopyNoteTest, EveryCommandThatLoadedTellsIt) {
  const std::string note =
      "Conflict copy /home/u/.config/.sync-conflict-20261228-182000-ABCDEF7.stopwatches holds "
      "'alpha', 'b\\x01', which /home/u/.config/.stopwatches lacks or holds at another instant: "
      "copy the entries to keep into /home/u/.config/.stopwatches by hand, then remove the copy.\n";
  const std::string unreadable =
      "Conflict copy /home/u/.config/ (conflict_on_2026-12-28).stopwatches cannot be read (line 1, "
      "column 1: syntax error): compare it with /home/u/.config/.stopwatches by hand, then remove "
      "it.\n";
  struct Case {
    const char* what;
    bool clear;
    const char* name;
    int failingLoads;
    int status;  // -1: a view
    std::string out;
    std::vector<std::string> lookedWith;  // none: no look
  };
  const Case cases[] = {
      {"start", false, "work", 0, 0, note + unreadable, {"other", "work"}},
      {"view", false, "other", 0, -1, note + unreadable, {"other"}},
      {"removal", true, "other", 0, 0, note + unreadable, {}},
      {"missing name",
       true,
       "gone",
       0,
       1,
       note + unreadable + "Stopwatch 'gone' does not exist.\n",
       {"other"}},
      {"load failed",
       false,
       "work",
       1,
       1,
       "Error loading stopwatches: read /home/u/.config/.stopwatches: input/output error\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore fake;
    fake.file = mapping({"other"});
    fake.failingLoads = c.failingLoads;
    fake.conflicts = {
        {"/home/u/.config/.sync-conflict-20261228-182000-ABCDEF7.stopwatches",
         {"alpha", "b\x01"},
         ""},
        {"/home/u/.config/ (conflict_on_2026-12-28).stopwatches",
         {},
         "line 1, column 1: syntax error"},
    };
    CapturedOutput out;
    Sink sink = out.sink();
    Outcome o = c.clear ? clearStopwatch(fake.store(), sink, c.name)
                        : namedStopwatch(fake.store(), sink, c.name);
    const Exit* e = std::get_if<Exit>(&o);
    EXPECT_EQ(e != nullptr ? e->status : -1, c.status);
    EXPECT_EQ(out.text, c.out);
    const bool looked = c.failingLoads == 0;
    ASSERT_EQ(fake.lookedWith.has_value(), looked);
    if (looked) {
      EXPECT_EQ(names(*fake.lookedWith), c.lookedWith);
    }
  }
}
