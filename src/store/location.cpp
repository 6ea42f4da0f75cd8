#include "store/location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/file_io.h"
#include "store/system_calls.h"
#include "store/utf8.h"

namespace store {

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  return started ? cleanPath(joined) : "";
}

namespace {

constexpr size_t maxUserEntrySize = size_t{1} << 20;

}  // namespace

Result<std::string> lookupHome() {
  uid_t uid = getuid();
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // A buffer too small is grown, up to far past any real entry: a lookup
  // that keeps answering ERANGE fails with it rather than take all memory.
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < maxUserEntrySize)
    buffer.resize(buffer.size() * 2);
  // Implementations report a missing entry as 0 or as one of these codes,
  // always with no result.
  bool notFound =
      found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM);
  if (notFound) return failure("user: unknown userid " + std::to_string(uid));
  if (rc != 0) return failure("user: lookup userid " + std::to_string(uid) + ": " + errorText(rc));
  return checkHome(uid, entry.pw_dir ? entry.pw_dir : "");
}

Result<std::string> checkHome(uid_t uid, std::string_view home) {
  std::string account = "user: userid " + std::to_string(uid);
  if (home.empty()) return failure(account + ": the home directory field is empty");
  if (home[0] != '/')
    return failure(account + ": the home directory '" + escapeControls(home) +
                   "' is not an absolute path");
  return success(std::string(home));
}

// Each directory made is synced, and so is the one it was made in, so that
// a power loss after the first save cannot take them, and the file in
// them, away; a failed sync is left for the save's own syncs to meet. A
// parent that is there gives EEXIST; the first other failure stops the
// walk, as every directory below would fail for want of it.
Result<> makeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (systemCalls.mkdir(dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return failure(fileError("mkdir", dir, errno));
    }
    (void)syncDirectory(dir);
    (void)syncDirectory(parentDirectory(dir));
  }
  return success();
}

Result<Location> init() {
  Result<std::string> home = lookupHome();
  if (!home.ok()) return failure(home.error);
  std::string configDir = joinPath({home.value, ".config"});
  Location location{joinPath({configDir, ".stopwatches"}), std::nullopt};
  struct stat st{};
  if (systemCalls.stat(configDir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Result<> made = makeDirectories(configDir); !made.ok())
      location.directoryError = made.error;
  }
  return success(std::move(location));
}

}  // namespace store
