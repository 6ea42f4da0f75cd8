// Named stopwatches: start, view and removal, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/harness.h"

using namespace store;

namespace {

struct FileState {
  std::string bytes;
  timespec mtime{};
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileState stateOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return {readFile(path), st.st_mtim};
}

// Starts a view of name, reads its first frame and ends it with SIGINT.
ParsedFrame firstFrameOfView(const ScratchHome& home, const std::string& name,
                             std::string* out = nullptr) {
  RunningTicktrack t = startTicktrack(home, {name});
  bool framed = readUntil(
      t, [](const std::string& o) { return o.find('\r', 1) != std::string::npos; }, 5'000);
  EXPECT_TRUE(framed) << t.out;
  EXPECT_EQ(interrupt(t, SIGINT), 0);
  std::vector<ParsedFrame> frames;
  EXPECT_TRUE(parseFrames(t.out, &frames, true)) << t.out;
  if (out) *out = t.out;
  return frames.empty() ? ParsedFrame{} : frames.front();
}

TEST(NamedTest, StartThenViewFromTheRecordedInstant) {
  ScratchHome home;
  long long before = wallNowNanos();
  RunResult r = runTicktrack(home, {"work"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  Stopwatches s = decodeFile(home.dataFile());
  ASSERT_NE(findStopwatch(s, "work"), nullptr);
  const Instant& start = findStopwatch(s, "work")->start;
  long long recorded = start.wallSeconds * 1'000'000'000LL + start.wallNanos;
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, wallNowNanos());

  // The view starts once the recorded instant is 200 ms gone, so that its
  // first frame cannot pass for a stopwatch started with the view.
  while (wallNowNanos() - recorded < 200'000'000) usleep(1'000);
  FileState saved = stateOf(home.dataFile());
  long long viewStart = wallNowNanos();
  ParsedFrame first = firstFrameOfView(home, "work");
  // The first frame shows the time since the recorded instant.
  EXPECT_GE(first.nanos, (viewStart - recorded) / 1'000'000 * 1'000'000);
  EXPECT_LE(first.nanos, wallNowNanos() - recorded);
  EXPECT_TRUE(stateOf(home.dataFile()) == saved);  // viewing changes nothing
}

TEST(NamedTest, EntryIsRecordedInTheLocalZone) {
  ScratchHome home;
  // POSIX TZ without tzdata: five and a half hours east of UTC.
  EXPECT_EQ(runTicktrack(home, {"work"}, inZone("IST-5:30")).out, "");
  std::string text = readFile(home.dataFile());
  EXPECT_NE(text.find("+05:30\"\n}"), std::string::npos) << text;
  Stopwatches s = decodeFile(home.dataFile());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start.offsetSeconds, 5 * 3600 + 1800);
}

// A zone whose offset has seconds: the written form drops them, and the
// entry still denotes the instant it was started at.
TEST(NamedTest, OffsetWithSecondsRecordsTheSameInstant) {
  ScratchHome home;
  long long before = wallNowNanos();
  EXPECT_EQ(runTicktrack(home, {"work"}, inZone("XYZ-5:30:45")).out, "");
  EXPECT_NE(readFile(home.dataFile()).find("+05:30\"\n}"), std::string::npos);
  Stopwatches s = decodeFile(home.dataFile());
  ASSERT_EQ(s.size(), 1u);
  long long recorded = s[0].start.wallSeconds * 1'000'000'000LL + s[0].start.wallNanos;
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, wallNowNanos());
  ParsedFrame first = firstFrameOfView(home, "work");
  EXPECT_GE(first.nanos, 0);
  EXPECT_LT(first.nanos, 5'000'000'000LL);
}

TEST(NamedTest, RemoveTwiceThenNothingLeft) {
  ScratchHome home;
  runTicktrack(home, {"work"});
  runTicktrack(home, {"lunch"});
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "");
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "Stopwatch 'work' does not exist.\n");
  EXPECT_EQ(decodeFile(home.dataFile()).size(), 1u);
  EXPECT_EQ(runTicktrack(home, {"--clear", "lunch"}).out, "");
  EXPECT_EQ(readFile(home.dataFile()), "{}");
}

TEST(NamedTest, RemoveWithoutADataFileCreatesNone) {
  ScratchHome home;
  RunResult r = runTicktrack(home, {"clear", "work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Stopwatch 'work' does not exist.\n");
  EXPECT_FALSE(fileExists(home.dataFile()));
}

TEST(NamedTest, DamagedFileBlocksEveryNamedCommand) {
  const std::string damaged[] = {
      "[]",
      "",
      "{\n  \"work\": \"2024-09-27T25:00:00Z\"\n}",
      "{\n  \"work\": \"2024-09-27T15:22:11Z\",\n",
      "{\"work\": 1727450531}",
  };
  for (const std::string& text : damaged) {
    ScratchHome home;
    home.writeData(text);
    FileState before = stateOf(home.dataFile());
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"work"}, {"other"}, {"-c", "work"}}) {
      RunResult r = runTicktrack(home, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.rfind("Error loading stopwatches: ", 0), 0u) << text << " / " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_TRUE(stateOf(home.dataFile()) == before) << text;
  }
}

struct ViewCase {
  const char* what;
  std::string stored;  // the timestamp in the file
  std::string framePrefix;
};

TEST(NamedTest, ViewShowsNegativeAndSaturatedTimes) {
  const ViewCase cases[] = {
      {"the zero instant", "0001-01-01T00:00:00Z", "\r106751d 23h 47m 16s 854ms"},
      {"far in the future", "9999-12-31T23:59:59Z", "\r-106751d -23h -47m -16s -854ms"},
  };
  for (const ViewCase& c : cases) {
    ScratchHome home;
    home.writeData("{\n  \"w\": \"" + c.stored + "\"\n}");
    std::string out;
    firstFrameOfView(home, "w", &out);
    EXPECT_EQ(out.substr(0, c.framePrefix.size()), c.framePrefix) << c.what;
  }
  // A stored instant 5.9 s ahead shows -5 s and some negative milliseconds
  // (-8xx on an idle machine; less when it is slow to start the view).
  ScratchHome home;
  home.writeData("{\n  \"w\": \"" + timestampMillisAgo(-5900) + "\"\n}");
  ParsedFrame f = firstFrameOfView(home, "w");
  EXPECT_LE(f.nanos, -5'000'000'000LL);
  EXPECT_GE(f.nanos, -5'900'000'000LL);
}

// A start past 2038 (and past 32-bit time) shows the same frame in every
// build, 32-bit ones included: now less that start.
TEST(NamedTest, StartInTheYear2100) {
  ScratchHome home;
  home.writeData("{\n  \"w\": \"2100-01-01T00:00:00.25+01:00\"\n}");
  const long long start = 4'102'441'200LL * 1'000'000'000 + 250'000'000;  // 2099-12-31T23:00:00.25Z
  long long before = wallNowNanos();
  ParsedFrame f = firstFrameOfView(home, "w");
  long long after = wallNowNanos();
  // Each field carries the sign: the frame is the difference, truncated to
  // milliseconds toward zero.
  EXPECT_LE(f.nanos, (after - start) / 1'000'000 * 1'000'000);
  EXPECT_GE(f.nanos, (before - start) / 1'000'000 * 1'000'000 - 1'000'000);
  EXPECT_LT(f.nanos, -26'000LL * 86'400 * 1'000'000'000);
}

TEST(NamedTest, AwkwardNamesRoundTrip) {
  ScratchHome home;
  const std::string name = "<a> & \"b\" \\ c\nd";
  EXPECT_EQ(runTicktrack(home, {name}).out, "");
  std::string text = readFile(home.dataFile());
  EXPECT_NE(text.find("\"\\u003ca\\u003e \\u0026 \\\"b\\\" \\\\ c\\nd\": "), std::string::npos)
      << text;
  EXPECT_NE(findStopwatch(decodeFile(home.dataFile()), name), nullptr);
  firstFrameOfView(home, name);
  EXPECT_EQ(runTicktrack(home, {"-c", name}).out, "");
  EXPECT_EQ(readFile(home.dataFile()), "{}");
}

TEST(NamedTest, NamesAreWrittenInByteOrder) {
  ScratchHome home;
  for (const char* n : {"a", "B", "\u00e9", "_"}) runTicktrack(home, {n});
  std::string text = readFile(home.dataFile());
  size_t b = text.find("\"B\""), u = text.find("\"_\""), a = text.find("\"a\""),
         e = text.find("\"\u00e9\"");
  ASSERT_NE(e, std::string::npos);
  EXPECT_LT(b, u);
  EXPECT_LT(u, a);
  EXPECT_LT(a, e);
}

TEST(NamedTest, NullMemberIsRewrittenAsTheZeroInstant) {
  ScratchHome home;
  home.writeData("{\"old\": null, \"kept\": \"2024-09-27T17:22:11.100+02:00\"}");
  EXPECT_EQ(runTicktrack(home, {"new"}).out, "");
  std::string text = readFile(home.dataFile());
  EXPECT_NE(text.find("  \"kept\": \"2024-09-27T17:22:11.1+02:00\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"old\": \"0001-01-01T00:00:00Z\"\n}"), std::string::npos) << text;
}

TEST(NamedTest, HelpCanOnlyBeRemoved) {
  ScratchHome home;
  home.writeData("{\"help\": \"2024-09-27T15:22:11Z\"}");
  EXPECT_EQ(runTicktrack(home, {"help"}).out, usageText);
  EXPECT_EQ(runTicktrack(home, {"-c", "help"}).out, "");
  EXPECT_EQ(readFile(home.dataFile()), "{}");
}

TEST(NamedTest, CommandLikeSingleWordsAreNames) {
  ScratchHome home;
  const std::vector<std::string> names = {"-t",      "-c", "timer", "--timer", "clear",
                                          "--clear", "",   "-H",    "HELP",    "--timer=5m"};
  for (const std::string& n : names) {
    RunResult r = runTicktrack(home, {n});
    EXPECT_EQ(r.status, 0) << n;
    EXPECT_EQ(r.out, "") << n;
  }
  Stopwatches s = decodeFile(home.dataFile());
  EXPECT_EQ(s.size(), names.size());
  for (const std::string& n : names) EXPECT_NE(findStopwatch(s, n), nullptr) << n;
}

TEST(NamedTest, NameThatIsNotUtf8WorksLikeAnyOther) {
  ScratchHome home;
  const std::string name = "caf\xe9 \xff";
  EXPECT_EQ(runTicktrack(home, {name}).out, "");
  // Stored as the file holds it: each bad byte became U+FFFD.
  EXPECT_NE(readFile(home.dataFile()).find("\"caf\uFFFD \uFFFD\": "), std::string::npos);
  std::string out;
  firstFrameOfView(home, name, &out);  // found, not started again
  EXPECT_EQ(decodeFile(home.dataFile()).size(), 1u);
  EXPECT_EQ(runTicktrack(home, {"-c", name}).out, "");
  EXPECT_EQ(readFile(home.dataFile()), "{}");
  // The does-not-exist line repeats the name exactly as typed.
  EXPECT_EQ(runTicktrack(home, {"-c", name}).out, "Stopwatch '" + name + "' does not exist.\n");
}

TEST(NamedTest, ViewEndsWithSigtermAndLeavesTheFile) {
  ScratchHome home;
  runTicktrack(home, {"work"});
  FileState before = stateOf(home.dataFile());
  RunningTicktrack t = startTicktrack(home, {"work"});
  ASSERT_TRUE(readUntil(t, [](const std::string& o) { return o.size() > 22; }, 5'000));
  // Another command changes the file while the view runs: the view holds
  // no lock and keeps its instant.
  EXPECT_EQ(runTicktrack(home, {"-c", "work"}).out, "");
  readFor(t, 50);
  EXPECT_EQ(interrupt(t, SIGTERM), 0);
  EXPECT_EQ(readFile(home.dataFile()), "{}");
  EXPECT_FALSE(stateOf(home.dataFile()) == before);
}

}  // namespace
