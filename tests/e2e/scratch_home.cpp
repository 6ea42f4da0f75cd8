/*
 * Makes a throwaway home under /tmp, with user and group files of its own, and the settings that
 * make a run look there. The constructor creates the directories before the files in them;
 * setEntries can later point uids at other homes, and the destructor removes the whole tree. Runs
 * started directly and commands for a terminal share the same sanitizer settings.
 */
#include "e2e/scratch_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace fs = std::filesystem;

ScratchHome::ScratchHome() {
  char pattern[] = "/tmp/ticktrack-e2e-XXXXXX";
  // mkdtemp fills in pattern in place and makes the directory 0700, hence the chmod.
  root = mkdtemp(pattern);
  chmod(root.c_str(), 0755);  // a test may run ticktrack as another uid
  home = root + "/home";
  mkdir(home.c_str(), 0755);
  passwdFile = root + "/passwd";
  groupFile = root + "/group";
  writeFile(groupFile, "tt:x:" + std::to_string(getgid()) + ":\nnogroup:x:65534:\n");
  setEntries({{getuid(), home}});
}

ScratchHome::~ScratchHome() {
  // Errors land in ec, so that the destructor does not throw.
  std::error_code ec;
  // A test may have taken rights away; give them back so all can go.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are restored before the increment descends into the directory. Links are left out
    // because permissions follows them and could change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root, ec);
}

// Uid 1000 with group 1000 and home /h gives "tt1000:x:1000:1000:ticktrack test:/h:/bin/sh"; a uid
// other than the test's own gets group 65534.
void ScratchHome::setEntries(const std::vector<std::pair<uid_t, std::string>>& entries) {
  std::string text;
  for (const auto& [uid, dir] : entries)
    text += "tt" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":" +
            std::to_string(uid == getuid() ? getgid() : 65534) + ":ticktrack test:" + dir +
            ":/bin/sh\n";
  writeFile(passwdFile, text);
}

std::vector<std::string> sanitizerEnvironment() {
  // ASan checks that it comes first among the loaded libraries, which a
  // preloaded nss_wrapper breaks; a finding must end the run.
  const std::pair<const char*, const char*> needed[] = {
      {"ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0"},
      {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"},
      {"LSAN_OPTIONS", ""},
  };
  std::vector<std::string> env;
  for (const auto& [name, defaults] : needed) {
    std::string value = defaults;
    // The caller's settings go last because a sanitizer lets the later of two equal names win:
    // detect_leaks=0 from outside overrides the 1 above.
    if (const char* own = getenv(name)) value += std::string(value.empty() ? "" : ":") + own;
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::string ScratchHome::binaryCopy() {
  // copy_file throws when the target exists, so later calls must return the remembered path.
  if (binaryCopy_.empty()) {
    std::string dir = root + "/bin";
    mkdir(dir.c_str(), 0755);
    binaryCopy_ = dir + "/ticktrack";
    fs::copy_file(TICKTRACK_BINARY, binaryCopy_);
    chmod(binaryCopy_.c_str(), 0755);
  }
  return binaryCopy_;
}

void ScratchHome::writeData(const std::string& text) const {
  // The result is ignored: the directory may be there already.
  mkdir(configDir().c_str(), 0755);
  writeFile(dataFile(), text);
}

// Values are joined unquoted, so the shell would split one that holds a space.
std::string terminalEnvironment(const ScratchHome& home, const std::string& preload,
                                const std::vector<std::string>& more) {
  std::string env = "env -i PATH=/usr/bin:/bin TERM=screen TZ=UTC LD_PRELOAD=" NSS_WRAPPER_LIBRARY;
  if (!preload.empty()) env += ":" + preload;
  env += " NSS_WRAPPER_PASSWD=" + home.passwdFile + " NSS_WRAPPER_GROUP=" + home.groupFile;
  for (const std::string& e : sanitizerEnvironment()) env += " " + e;
  for (const std::string& e : more) env += " " + e;
  return env;
}
