/*
 * Checks that a stopwatch list stays ordered by name with one entry per name, whether built
 * through setStopwatch or put right by sortStopwatches. Different start times tell which of two
 * entries with the same name survived.
 */
#include "store/stopwatches.h"

#include <gtest/gtest.h>

#include "instant_at.h"

using namespace store;

namespace {

// A comma follows each name, so an empty name still shows, as the leading comma in ",B,a,".
std::string names(const Stopwatches& s) {
  std::string out;
  for (const Stopwatch& e : s) out += e.name + ",";
  return out;
}

TEST(StopwatchesTest, SetKeepsByteOrderAndReplaces) {
  Stopwatches s;
  for (const char* n : {"work", "B", "a", "\xc3\xa9", "", "lunch"})
    setStopwatch(s, n, instantAt(1));
  // Bytes compare as unsigned: B (0x42) comes before a (0x61), and 0xc3 after w (0x77).
  EXPECT_EQ(names(s), ",B,a,lunch,work,\xc3\xa9,");
  setStopwatch(s, "a", instantAt(7));
  EXPECT_EQ(s.size(), 6u);
  ASSERT_NE(findStopwatch(s, "a"), nullptr);
  EXPECT_EQ(findStopwatch(s, "a")->start.wallSeconds, 7);
  EXPECT_EQ(findStopwatch(s, "A"), nullptr);
}

TEST(StopwatchesTest, RemoveOnlyWhatIsThere) {
  Stopwatches s;
  setStopwatch(s, "a", instantAt(1));
  setStopwatch(s, "b", instantAt(2));
  EXPECT_FALSE(removeStopwatch(s, "c"));
  EXPECT_TRUE(removeStopwatch(s, "a"));
  EXPECT_FALSE(removeStopwatch(s, "a"));
  EXPECT_EQ(names(s), "b,");
}

TEST(StopwatchesTest, SortKeepsTheLastOfEqualNames) {
  Stopwatches s = {{"b", instantAt(1)}, {"a", instantAt(2)}, {"b", instantAt(3)},
                   {"a", instantAt(4)}, {"c", instantAt(5)}, {"b", instantAt(6)}};
  // b enters with starts 1, 3 and 6 and leaves with 6.
  sortStopwatches(s);
  EXPECT_EQ(names(s), "a,b,c,");
  EXPECT_EQ(s[0].start.wallSeconds, 4);
  EXPECT_EQ(s[1].start.wallSeconds, 6);
  EXPECT_EQ(s[2].start.wallSeconds, 5);
}

}  // namespace
