#include "store/stopwatches.h"

#include <gtest/gtest.h>

namespace {

Instant second(std::int64_t s) {
  Instant i;
  i.wallSeconds = s;
  return i;
}

std::string names(const Stopwatches& s) {
  std::string out;
  for (const Stopwatch& e : s) out += e.name + ",";
  return out;
}

TEST(StopwatchesTest, SetKeepsByteOrderAndReplaces) {
  Stopwatches s;
  for (const char* n : {"work", "B", "a", "\xc3\xa9", "", "lunch"}) setStopwatch(s, n, second(1));
  EXPECT_EQ(names(s), ",B,a,lunch,work,\xc3\xa9,");
  setStopwatch(s, "a", second(7));
  EXPECT_EQ(s.size(), 6u);
  ASSERT_NE(findStopwatch(s, "a"), nullptr);
  EXPECT_EQ(findStopwatch(s, "a")->start.wallSeconds, 7);
  EXPECT_EQ(findStopwatch(s, "A"), nullptr);
}

TEST(StopwatchesTest, RemoveOnlyWhatIsThere) {
  Stopwatches s;
  setStopwatch(s, "a", second(1));
  setStopwatch(s, "b", second(2));
  EXPECT_FALSE(removeStopwatch(s, "c"));
  EXPECT_TRUE(removeStopwatch(s, "a"));
  EXPECT_FALSE(removeStopwatch(s, "a"));
  EXPECT_EQ(names(s), "b,");
}

TEST(StopwatchesTest, SortKeepsTheLastOfEqualNames) {
  Stopwatches s = {{"b", second(1)}, {"a", second(2)}, {"b", second(3)},
                   {"a", second(4)}, {"c", second(5)}, {"b", second(6)}};
  sortStopwatches(s);
  EXPECT_EQ(names(s), "a,b,c,");
  EXPECT_EQ(s[0].start.wallSeconds, 4);
  EXPECT_EQ(s[1].start.wallSeconds, 6);
  EXPECT_EQ(s[2].start.wallSeconds, 5);
}

}  // namespace
