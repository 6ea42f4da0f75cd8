/*
 * Each call here is one tmux client process launched through the shell, and the socket path is all
 * that ties the calls to the same server. start has to succeed before run or screen can address
 * session t. waitFor captures the pane afresh for each look, and the destructor ends the server.
 */
#include "e2e/tmux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

bool tmuxInstalled() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

Tmux::Tmux(const ScratchHome& home) : socket_(home.root + "/tmux.sock") {}

Tmux::~Tmux() { run("kill-server"); }

int Tmux::run(const std::string& args) const {
  return std::system(("tmux -S " + shellQuote(socket_) + " " + args + " >/dev/null 2>&1").c_str());
}

bool Tmux::start(int width, const std::string& command) const {
  return run("-f /dev/null new-session -d -s t -x " + std::to_string(width) + " -y 10 " +
             shellQuote(command)) == 0;
}

std::string Tmux::screen(bool history) const {
  std::string out;
  FILE* p =
      popen(("tmux -S " + shellQuote(socket_) + " capture-pane -p -t t" + (history ? " -S -" : ""))
                .c_str(),
            "r");
  // A failed popen reads as an empty screen, so waitFor just tries again.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool Tmux::waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs, bool history,
                   std::string* last) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Read before the deadline is checked, so even a timeout of 0 gets one look.
    std::string s = screen(history);
    bool met = done(s);
    if (last != nullptr) *last = std::move(s);
    if (met) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
