// The quick stopwatch in a real terminal, driven through tmux.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tmux.h"

namespace {

TEST(TerminalTest, FrameStaysAndThePromptFollowsOnItsLine) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  ScratchHome home;
  Tmux tmux(home);
  ASSERT_TRUE(tmux.start(80, terminalEnvironment(home) + " PS1=\"PROMPT> \" sh -i"));
  auto shows = [](const char* pattern) {
    return [re = std::regex(pattern)](const std::string& screen) {
      return std::regex_search(screen, re);
    };
  };
  std::string screen;
  ASSERT_TRUE(tmux.waitFor(shows("PROMPT>"), 5'000, false, &screen)) << screen;

  tmux.run("send-keys -t t " + shellQuote(TICKTRACK_BINARY) + " Enter");
  // A frame past 200 ms: the display has drawn over its first frames.
  ASSERT_TRUE(
      tmux.waitFor(shows("00d 00h 00m (00s [2-9]|0[1-9]s [0-9])[0-9]{2}ms"), 5'000, false, &screen))
      << screen;
  tmux.run("send-keys -t t C-c");

  // The last frame stays; the terminal may echo ^C after it, and the next
  // prompt starts on the same line.
  EXPECT_TRUE(tmux.waitFor(shows("\n00d 00h 00m 0[0-9]s [0-9]{3}ms(\\^C)?PROMPT> *\n"), 5'000,
                           false, &screen))
      << screen;
}

// The rows of text that hold a frame's fields.
std::vector<std::string> frameRows(const std::string& screen) {
  std::vector<std::string> rows;
  std::regex field("-?[0-9]+[dhms]");
  size_t at = 0;
  while (at < screen.size()) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    std::string row = screen.substr(at, end - at);
    if (std::regex_search(row, field)) rows.push_back(row);
    at = end + 1;
  }
  return rows;
}

// A display in a pane of a given width, resized while it draws: the pane
// and its history hold one frame row, never wider than the pane, with no
// character left over from a longer frame.
struct PaneCase {
  const char* what;
  int width;
  std::vector<std::string> args;
  std::string (*data)();         // makes the data file's text; none when null
  std::vector<std::string> env;  // for the clock shim, when not empty
  std::vector<int> resizes;      // widths, each taken once the frame fits the last
  std::string last;              // the frame row at the end, as a pattern
};

void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.what; }

class PaneTest : public testing::TestWithParam<PaneCase> {};

// Any form of a frame, whole or cut down to its first fields.
const std::regex anyFrame(
    "-?[0-9]{2,}d( -?[0-9]{2}h( -?[0-9]{2}m( -?[0-9]{2}s( -?[0-9]{3}ms)?)?)?)? *");

// Whether the last frame row of the pane and its history is no wider than
// width and matches pattern with nothing after it but blanks; with alone
// set, whether it is the only frame row too.
bool drawnClean(const std::string& screen, size_t width, const std::regex& pattern, bool alone) {
  std::vector<std::string> rows = frameRows(screen);
  return !rows.empty() && (!alone || rows.size() == 1) && rows.back().size() <= width &&
         std::regex_match(rows.back(), pattern);
}

TEST_P(PaneTest, HoldsOneCleanFrameRow) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  const PaneCase& c = GetParam();
  ScratchHome home;
  if (c.data != nullptr) home.writeData(c.data());
  Tmux tmux(home);
  std::string command = terminalEnvironment(home, c.env.empty() ? "" : CLOCK_SHIM_LIBRARY, c.env) +
                        " " + shellQuote(TICKTRACK_BINARY);
  for (const std::string& a : c.args) command += " " + shellQuote(a);
  ASSERT_TRUE(tmux.start(c.width, command));
  std::string screen;
  auto clean = [&](size_t width, const std::regex& pattern, bool alone) {
    return tmux.waitFor([&](const std::string& s) { return drawnClean(s, width, pattern, alone); },
                        5'000, true, &screen);
  };
  ASSERT_TRUE(clean(static_cast<size_t>(c.width), anyFrame, true)) << screen;
  size_t width = static_cast<size_t>(c.width);
  for (int w : c.resizes) {
    tmux.run("resize-window -t t -x " + std::to_string(w));
    width = static_cast<size_t>(w);
    // A narrower pane may keep the first part of a reflowed frame on the
    // row above, which a carriage return cannot reach: the row drawn on is
    // clean, and once the pane is wide again the final check finds one row.
    ASSERT_TRUE(clean(width, anyFrame, false)) << "at " << w << " columns:\n" << screen;
  }
  EXPECT_TRUE(clean(width, std::regex(c.last + " *"), true)) << screen;
}

const std::string frame = "-?[0-9]{2,}d -?[0-9]{2}h -?[0-9]{2}m -?[0-9]{2}s -?[0-9]{3}ms";

// A start up to a second ahead of now, as another machine's clock may leave
// it: the view draws negative fields, then crosses zero.
std::string futureStart() {
  long long t = wallNowNanos() / 1'000'000'000LL + 1;
  time_t seconds = static_cast<time_t>(t);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[96];
  snprintf(buf, sizeof buf, "{\n  \"soon\": \"%04d-%02d-%02dT%02d:%02d:%02dZ\"\n}",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

INSTANTIATE_TEST_SUITE_P(
    Displays, PaneTest,
    testing::Values(
        PaneCase{"count_up_in_15_columns", 15, {}, nullptr, {}, {}, "00d 00h 00m 0[0-9]s"},
        PaneCase{
            "countdown_in_15_columns", 15, {"-t", "1h"}, nullptr, {}, {}, "00d 00h 59m 5[0-9]s"},
        PaneCase{"count_up_80_to_15_and_back", 80, {}, nullptr, {}, {15, 80}, frame},
        // A suspend of 1 s, 300 ms in, takes the countdown below 100 days.
        PaneCase{"countdown_from_100_to_99_days",
                 80,
                 {"-t", "2400h0.5s"},
                 nullptr,
                 {"TICKTRACK_CLOCK_JUMP=suspend", "TICKTRACK_CLOCK_JUMP_AFTER_MS=300",
                  "TICKTRACK_CLOCK_JUMP_SECONDS=1"},
                 {},
                 "99d 23h 59m 5[0-9]s [0-9]{3}ms"},
        PaneCase{"view_crossing_zero",
                 80,
                 {"soon"},
                 futureStart,
                 {},
                 {},
                 "00d 00h 00m 0[0-9]s [0-9]{3}ms"}),
    [](const auto& test) { return std::string(test.param.what); });

}  // namespace
