// A tmux server of the test's own, on a socket in the scratch directory,
// for tests that need a real terminal. Its screen is read by polling with a
// deadline, never after a fixed sleep.
#pragma once

#include <functional>
#include <string>

#include "e2e/harness.h"

bool tmuxInstalled();

// Single-quotes s for the shell tmux runs commands with; s holds no quote.
std::string shellQuote(const std::string& s);

class Tmux {
 public:
  explicit Tmux(const ScratchHome& home);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs tmux with args on this server; its exit status.
  int run(const std::string& args) const;

  // Starts the session "t", width columns by 10 rows, running command.
  bool start(int width, const std::string& command) const;

  // The visible pane, or with history set the pane and every row that
  // scrolled out of it.
  std::string screen(bool history = false) const;

  // Reads the screen until done(screen) holds or timeoutMs passes; the
  // last screen read is left in *last when last is not null.
  bool waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs,
               bool history = false, std::string* last = nullptr) const;

 private:
  std::string socket_;
};
