// The scratch home directory every end-to-end test runs ticktrack with,
// given through the user database (nss_wrapper), never the real one.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A scratch directory holding a home directory and the user-database files
// that point the test's uid at it. Removed, with everything in it, at the end.
struct ScratchHome {
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // Writes the user database: one entry per (uid, home field) pair, the
  // test's own uid first unless told otherwise.
  void setEntries(const std::vector<std::pair<uid_t, std::string>>& entries);

  std::string root;  // the scratch directory
  std::string home;  // root + "/home", the home field by default
  std::string passwdFile, groupFile;

  std::string configDir() const { return home + "/.config"; }
  std::string dataFile() const { return home + "/.config/.stopwatches"; }

  // Creates the configuration directory and writes text as the data file.
  void writeData(const std::string& text) const;

  // A copy of the built binary in the scratch directory, which every uid
  // can enter: the build tree may be in a home only its owner can (root's
  // is 0700). Made on first use.
  std::string binaryCopy();

 private:
  std::string binaryCopy_;
};

// The sanitizer settings every ticktrack runs with: those of this process's
// environment, after what a sanitized build needs under a preloaded
// nss_wrapper, so the tests run the same by hand as under ctest.
std::vector<std::string> sanitizerEnvironment();

// An "env -i ..." prefix for a shell command that a terminal (tmux) runs:
// the scratch user database, preload after nss_wrapper when not empty, the
// sanitizers' settings, and more NAME=VALUE settings.
std::string terminalEnvironment(const ScratchHome& home, const std::string& preload = "",
                                const std::vector<std::string>& more = {});
