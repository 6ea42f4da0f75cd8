// The quick stopwatch in a real terminal, driven through tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

class Tmux {
 public:
  explicit Tmux(const ScratchHome& home) : socket_(home.root + "/tmux.sock") {}
  ~Tmux() { tmux("kill-server"); }

  int tmux(const std::string& args) const {
    return std::system(
        ("tmux -S " + shellQuote(socket_) + " " + args + " >/dev/null 2>&1").c_str());
  }

  // The visible pane, or with history set the pane and every row that
  // scrolled out of it.
  std::string screen(bool history = false) const {
    std::string out;
    FILE* p = popen(
        ("tmux -S " + shellQuote(socket_) + " capture-pane -p -t t" + (history ? " -S -" : ""))
            .c_str(),
        "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  bool waitForScreen(const std::regex& pattern, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (std::regex_search(screen(), pattern)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(TerminalTest, FrameStaysAndThePromptFollowsOnItsLine) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  ScratchHome home;
  Tmux tmux(home);
  std::string shell = terminalEnvironment(home) + " PS1=\"PROMPT> \" sh -i";
  ASSERT_EQ(tmux.tmux("-f /dev/null new-session -d -s t -x 80 -y 10 " + shellQuote(shell)), 0);
  ASSERT_TRUE(tmux.waitForScreen(std::regex("PROMPT>"), 5'000)) << tmux.screen();

  tmux.tmux("send-keys -t t " + shellQuote(TICKTRACK_BINARY) + " Enter");
  ASSERT_TRUE(tmux.waitForScreen(std::regex("00d 00h 00m 00s [0-9]{3}ms"), 5'000)) << tmux.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux.tmux("send-keys -t t C-c");

  // The last frame stays; the terminal may echo ^C after it, and the next
  // prompt starts on the same line.
  std::regex finalLine("\n00d 00h 00m 0[0-9]s [0-9]{3}ms(\\^C)?PROMPT> *\n");
  EXPECT_TRUE(tmux.waitForScreen(finalLine, 5'000)) << tmux.screen();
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
  std::vector<int> resizes;      // widths, 700 ms apart
  std::string last;              // the frame row at the end, as a pattern
};

void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.what; }

class PaneTest : public testing::TestWithParam<PaneCase> {};

TEST_P(PaneTest, HoldsOneCleanFrameRow) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const PaneCase& c = GetParam();
  ScratchHome home;
  if (c.data != nullptr) home.writeData(c.data());
  Tmux tmux(home);
  std::string command = terminalEnvironment(home, c.env.empty() ? "" : CLOCK_SHIM_LIBRARY, c.env) +
                        " " + shellQuote(TICKTRACK_BINARY);
  for (const std::string& a : c.args) command += " " + shellQuote(a);
  ASSERT_EQ(tmux.tmux("-f /dev/null new-session -d -s t -x " + std::to_string(c.width) + " -y 10 " +
                      shellQuote(command)),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int width = c.width;
  for (int w : c.resizes) {
    tmux.tmux("resize-window -t t -x " + std::to_string(w));
    width = w;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  const std::string screen = tmux.screen(true);
  std::vector<std::string> rows = frameRows(screen);
  ASSERT_EQ(rows.size(), 1u) << screen;
  EXPECT_LE(rows[0].size(), static_cast<size_t>(width)) << screen;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex(c.last + " *"))) << rows[0];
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
