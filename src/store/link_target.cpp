/*
 * Follows a symbolic link chain one readlink at a time, checking each link's owner first, until
 * lstat finds a non-link or fails.
 */
#include "store/link_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "store/file_io.h"
#include "store/system_calls.h"

namespace store {

namespace {

// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

std::string foreignLink(const std::string& path, const std::string& link) {
  return "open " + path + ": " + link + " is a symbolic link of another account";
}

}  // namespace

Result<std::string> linkTarget(const std::string& path) {
  std::string at = path;
  // The extra pass lets a chain of exactly 40 links reach its end; a 41st link gives ELOOP.
  for (int links = 0; links <= maxLinks; ++links) {
    struct stat st{};
    if (systemCalls.lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return success(at);
    if (st.st_uid != geteuid() && st.st_uid != 0) return failure(foreignLink(path, at));
    std::string to(PATH_MAX, '\0');
    ssize_t n = systemCalls.readlink(at.c_str(), to.data(), to.size());
    if (n < 0) return failure(fileError("open", path, errno));
    // readlink cuts silently, so a full buffer may hold only part of the target.
    if (static_cast<size_t>(n) == to.size()) return failure(fileError("open", path, ENAMETOOLONG));
    to.resize(static_cast<size_t>(n));
    if (to[0] == '/') {
      at = std::move(to);
    } else {
      // Dots stay for the kernel: /h/a/f linking to ../g becomes /h/a/../g.
      at = parentDirectory(at).append("/").append(to);
    }
  }
  return failure(fileError("open", path, ELOOP));
}

}  // namespace store
