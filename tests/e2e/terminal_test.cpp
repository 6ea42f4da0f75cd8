// The quick stopwatch in a real terminal, driven through tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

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

  std::string screen() const {
    std::string out;
    FILE* p = popen(("tmux -S " + shellQuote(socket_) + " capture-pane -p -t t").c_str(), "r");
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
  std::string sanitizers;
  for (const std::string& e : sanitizerEnvironment()) sanitizers += " " + e;
  std::string shell =
      "env -i" + sanitizers +
      " PATH=/usr/bin:/bin TERM=screen LD_PRELOAD=" NSS_WRAPPER_LIBRARY " NSS_WRAPPER_PASSWD=" +
      home.passwdFile + " NSS_WRAPPER_GROUP=" + home.groupFile + " PS1=\"PROMPT> \" sh -i";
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

}  // namespace
