#include "support/fault_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <type_traits>

#include "store/system_calls.h"

namespace {

FaultCalls* active = nullptr;

bool matches(const std::string& patterns, const std::string& path) {
  if (patterns.empty()) return true;
  std::string_view rest = patterns;
  for (;;) {
    const size_t bar = rest.find('|');
    const std::string one(rest.substr(0, bar));
    if (fnmatch(one.c_str(), path.c_str(), 0) == 0) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// Carries the call out unless a fault says otherwise: then it fails with
// the fault's errno, after doing it where the fault says so.
template <typename Do>
auto run(Call call, const std::string& path, int flags, Do doIt) -> decltype(doIt()) {
  using R = decltype(doIt());
  const Fault* f = active->decide(call, path, flags);
  if (f == nullptr) {
    R r = doIt();
    bool ok;
    if constexpr (std::is_pointer_v<R>) {
      ok = r != nullptr;
    } else {
      ok = r >= 0;
    }
    if (ok) active->carriedOut(call, path);
    return r;
  }
  if (f->carriedOut || call == Call::close) {
    R r = doIt();
    if constexpr (std::is_pointer_v<R>) {
      if (r == nullptr) return r;
    } else {
      if (r < 0) return r;
      // An open carried out whose reply was lost leaves nothing open here.
      if (call == Call::open) (void)realSystemCalls.close(static_cast<int>(r));
    }
  }
  errno = f->errnum;
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// A path relative to dirfd as one path.
std::string joined(int dirfd, const char* path) {
  if (dirfd == AT_FDCWD || path[0] == '/') return path;
  std::string dir = active->pathOf(dirfd);
  return *path == '\0' ? dir : dir + "/" + path;
}

std::string fdPath(int fd) { return active->pathOf(fd); }

int faultyOpen(const char* path, int flags, mode_t mode) {
  int fd = run(Call::open, path, flags, [&] { return realSystemCalls.open(path, flags, mode); });
  if (fd >= 0)
    active->fds[fd] =
        (flags & O_TMPFILE) == O_TMPFILE ? std::string(path) + "/(unnamed)" : std::string(path);
  return fd;
}

int faultyClose(int fd) {
  const std::string path = fdPath(fd);
  active->fds.erase(fd);
  return run(Call::close, path, 0, [&] { return realSystemCalls.close(fd); });
}

ssize_t faultyRead(int fd, void* buffer, size_t size) {
  return run(Call::read, fdPath(fd), 0, [&] { return realSystemCalls.read(fd, buffer, size); });
}

ssize_t faultyWrite(int fd, const void* buffer, size_t size) {
  return run(Call::write, fdPath(fd), 0, [&] { return realSystemCalls.write(fd, buffer, size); });
}

off_t faultyLseek(int fd, off_t offset, int whence) {
  return run(Call::lseek, fdPath(fd), 0, [&] { return realSystemCalls.lseek(fd, offset, whence); });
}

int faultyFsync(int fd) {
  return run(Call::fsync, fdPath(fd), 0, [&] { return realSystemCalls.fsync(fd); });
}

int faultyFtruncate(int fd, off_t length) {
  return run(Call::ftruncate, fdPath(fd), 0, [&] { return realSystemCalls.ftruncate(fd, length); });
}

int faultyFallocate(int fd, int mode, off_t offset, off_t length) {
  return run(Call::fallocate, fdPath(fd), 0,
             [&] { return realSystemCalls.fallocate(fd, mode, offset, length); });
}

int faultyFstat(int fd, struct stat* st) {
  return run(Call::fstat, fdPath(fd), 0, [&] { return realSystemCalls.fstat(fd, st); });
}

int faultyStat(const char* path, struct stat* st) {
  return run(Call::stat, path, 0, [&] { return realSystemCalls.stat(path, st); });
}

int faultyLstat(const char* path, struct stat* st) {
  return run(Call::lstat, path, 0, [&] { return realSystemCalls.lstat(path, st); });
}

int faultyFstatat(int dirfd, const char* path, struct stat* st, int flags) {
  const std::string full = joined(dirfd, path);
  int rc =
      run(Call::fstatat, full, 0, [&] { return realSystemCalls.fstatat(dirfd, path, st, flags); });
  if (rc == 0) {
    const int age = active->ageOf(full);
    st->st_mtim.tv_sec -= age;
    st->st_ctim.tv_sec -= age;
  }
  return rc;
}

int faultyStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
  return run(Call::statx, joined(dirfd, path), 0,
             [&] { return realSystemCalls.statx(dirfd, path, flags, mask, sx); });
}

int faultyStatfs(const char* path, struct statfs* fs) {
  int rc = run(Call::statfs, path, 0, [&] { return realSystemCalls.statfs(path, fs); });
  if (rc == 0) fs->f_type = static_cast<decltype(fs->f_type)>(active->typeOf(path, fs->f_type));
  return rc;
}

int faultyFstatfs(int fd, struct statfs* fs) {
  const std::string path = fdPath(fd);
  int rc = run(Call::fstatfs, path, 0, [&] { return realSystemCalls.fstatfs(fd, fs); });
  if (rc == 0) fs->f_type = static_cast<decltype(fs->f_type)>(active->typeOf(path, fs->f_type));
  return rc;
}

int faultyFstatvfs(int fd, struct statvfs* vfs) {
  return run(Call::fstatvfs, fdPath(fd), 0, [&] { return realSystemCalls.fstatvfs(fd, vfs); });
}

int faultyFaccessat(int dirfd, const char* path, int mode, int flags) {
  return run(Call::faccessat, joined(dirfd, path), 0,
             [&] { return realSystemCalls.faccessat(dirfd, path, mode, flags); });
}

int faultyRename(const char* from, const char* to) {
  return run(Call::rename, to, 0, [&] { return realSystemCalls.rename(from, to); });
}

int faultyUnlink(const char* path) {
  return run(Call::unlink, path, 0, [&] { return realSystemCalls.unlink(path); });
}

int faultyUnlinkat(int dirfd, const char* path, int flags) {
  return run(Call::unlinkat, joined(dirfd, path), 0,
             [&] { return realSystemCalls.unlinkat(dirfd, path, flags); });
}

// Linking an unnamed file names it: its descriptor takes the new name.
int faultyLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const std::string name = joined(toDir, to);
  int rc = run(Call::linkat, name, 0,
               [&] { return realSystemCalls.linkat(fromDir, from, toDir, to, flags); });
  constexpr std::string_view proc = "/proc/self/fd/";
  int linked = -1;
  if ((flags & AT_EMPTY_PATH) != 0 && *from == '\0') {
    linked = fromDir;
  } else if (std::string_view(from).substr(0, proc.size()) == proc) {
    linked = std::atoi(from + proc.size());
  }
  if (rc == 0 && active->fds.count(linked) != 0) active->fds[linked] = name;
  return rc;
}

int faultyMkdir(const char* path, mode_t mode) {
  return run(Call::mkdir, path, 0, [&] { return realSystemCalls.mkdir(path, mode); });
}

ssize_t faultyReadlink(const char* path, char* buffer, size_t size) {
  return run(Call::readlink, path, 0, [&] { return realSystemCalls.readlink(path, buffer, size); });
}

int faultyFchown(int fd, uid_t owner, gid_t group) {
  return run(Call::fchown, fdPath(fd), 0, [&] { return realSystemCalls.fchown(fd, owner, group); });
}

int faultyFchmod(int fd, mode_t mode) {
  return run(Call::fchmod, fdPath(fd), 0, [&] { return realSystemCalls.fchmod(fd, mode); });
}

ssize_t faultyListxattr(const char* path, char* names, size_t size) {
  return run(Call::listxattr, path, 0,
             [&] { return realSystemCalls.listxattr(path, names, size); });
}

ssize_t faultyGetxattr(const char* path, const char* name, void* value, size_t size) {
  return run(Call::getxattr, path, 0,
             [&] { return realSystemCalls.getxattr(path, name, value, size); });
}

int faultyFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return run(Call::fsetxattr, fdPath(fd), 0,
             [&] { return realSystemCalls.fsetxattr(fd, name, value, size, flags); });
}

int faultyFremovexattr(int fd, const char* name) {
  return run(Call::fremovexattr, fdPath(fd), 0,
             [&] { return realSystemCalls.fremovexattr(fd, name); });
}

int faultyFlock(int fd, int operation) {
  return run(Call::flock, fdPath(fd), 0, [&] { return realSystemCalls.flock(fd, operation); });
}

int faultyFutimens(int fd, const timespec* times) {
  return run(Call::futimens, fdPath(fd), 0, [&] { return realSystemCalls.futimens(fd, times); });
}

DIR* faultyOpendir(const char* path) {
  DIR* d = run(Call::opendir, path, 0, [&] { return realSystemCalls.opendir(path); });
  if (d != nullptr) active->fds[dirfd(d)] = path;
  return d;
}

dirent* faultyReaddir(DIR* d) {
  return run(Call::readdir, fdPath(dirfd(d)), 0, [&] { return realSystemCalls.readdir(d); });
}

int faultyClosedir(DIR* d) {
  const std::string path = fdPath(dirfd(d));
  active->fds.erase(dirfd(d));
  return run(Call::closedir, path, 0, [&] { return realSystemCalls.closedir(d); });
}

const SystemCalls faultyCalls = {
    faultyOpen,      faultyClose,     faultyRead,      faultyWrite,        faultyLseek,
    faultyFsync,     faultyFtruncate, faultyFallocate, faultyFstat,        faultyStat,
    faultyLstat,     faultyFstatat,   faultyStatx,     faultyStatfs,       faultyFstatfs,
    faultyFstatvfs,  faultyFaccessat, faultyRename,    faultyUnlink,       faultyUnlinkat,
    faultyLinkat,    faultyMkdir,     faultyReadlink,  faultyFchown,       faultyFchmod,
    faultyListxattr, faultyGetxattr,  faultyFsetxattr, faultyFremovexattr, faultyFlock,
    faultyFutimens,  faultyOpendir,   faultyReaddir,   faultyClosedir,
};

}  // namespace

const char* nameOf(Call call) {
  static const char* const names[] = {
      "open",         "close",    "read",      "write",   "lseek",     "fsync",    "ftruncate",
      "fallocate",    "fstat",    "stat",      "lstat",   "fstatat",   "statx",    "statfs",
      "fstatfs",      "fstatvfs", "faccessat", "rename",  "unlink",    "unlinkat", "linkat",
      "mkdir",        "readlink", "fchown",    "fchmod",  "listxattr", "getxattr", "fsetxattr",
      "fremovexattr", "flock",    "futimens",  "opendir", "readdir",   "closedir"};
  return names[static_cast<int>(call)];
}

FaultCalls::FaultCalls(std::vector<Fault> faults)
    : faults_(std::move(faults)), seen_(faults_.size()), times_(faults_.size()) {
  // tests/check-injection runs the suite with a table that injects
  // nothing, to show that every test asserting its faults fired then fails.
  if (std::getenv("TICKTRACK_FAULT_CALLS_INERT") != nullptr) {
    faults_.clear();
    inert_ = true;
  }
  active = this;
  systemCalls = faultyCalls;
}

FaultCalls::~FaultCalls() {
  systemCalls = realSystemCalls;
  active = nullptr;
}

void FaultCalls::fakeType(std::string pattern, long type) {
  if (inert_) return;
  types_.emplace_back(std::move(pattern), type);
}

void FaultCalls::fakeAge(std::string pattern, int seconds) {
  if (inert_) return;
  ages_.emplace_back(std::move(pattern), seconds);
}

void FaultCalls::noteUser() {
  const char* users = std::getenv("TICKTRACK_SHIM_USERS");
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (users == nullptr || test == nullptr) return;
  std::ofstream(users, std::ios::app) << test->test_suite_name() << "." << test->name() << "\n";
}

int FaultCalls::timesFired(size_t i) const { return times_.at(i); }

int FaultCalls::succeeded(Call call, const std::string& pattern) const {
  int n = 0;
  for (const Fired& c : succeeded_) n += c.call == call && matches(pattern, c.path) ? 1 : 0;
  return n;
}

std::string FaultCalls::report() const {
  std::string out;
  for (const Fired& f : fired_)
    out += std::string(nameOf(f.call)) + " " + std::to_string(f.errnum) + " " + f.path + "\n";
  return out.empty() ? "no fault fired\n" : out;
}

// Every fault counts the calls it matches, so that each one's Nth is its
// own; the first that is due fires.
const Fault* FaultCalls::decide(Call call, const std::string& path, int flags) {
  const Fault* due = nullptr;
  if (inert_) return due;
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (f.call != call || !matches(f.path, path) || (flags & f.flagMask) != f.flagValue) continue;
    if ((++seen_[i] == f.nth || f.nth == 0) && due == nullptr) {
      due = &f;
      ++times_[i];
      fired_.push_back({call, f.errnum, path});
    }
  }
  return due;
}

std::string FaultCalls::pathOf(int fd) const {
  auto it = fds.find(fd);
  return it != fds.end() ? it->second : "";
}

long FaultCalls::typeOf(const std::string& path, long real) const {
  for (const auto& [pattern, type] : types_)
    if (matches(pattern, path)) return type;
  return real;
}

int FaultCalls::ageOf(const std::string& path) const {
  for (const auto& [pattern, seconds] : ages_)
    if (matches(pattern, path)) return seconds;
  return 0;
}
