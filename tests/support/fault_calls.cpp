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

using namespace store;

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
  if (f->carriedOut || call == Call::close || call == Call::closedir) {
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

// The path of the file a call acts on, as faults match it, from the
// arguments the list names for it.
std::string subjectOf(const char* path) { return path; }
std::string subjectOf(int fd) { return active->pathOf(fd); }
std::string subjectOf(int dirfd, const char* path) { return joined(dirfd, path); }
std::string subjectOf(DIR* d) { return active->pathOf(dirfd(d)); }

// What a call's stand-in does besides failing it, by default nothing: the
// flags a fault may be limited to, what it notes before the call, and what
// it notes of, or fakes in, its result. A call with more to do has an
// overload of its own, which is chosen over the template.
template <Call C>
struct Tag {};

template <Call C, typename... A>
int flagsOf(Tag<C> /*call*/, A... /*arguments*/) {
  return 0;
}
int flagsOf(Tag<Call::open> /*call*/, const char* /*path*/, int flags, mode_t /*mode*/) {
  return flags;
}

template <Call C, typename... A>
void before(Tag<C> /*call*/, A... /*arguments*/) {}
// What closes goes from the descriptors known, whatever the call answers.
void before(Tag<Call::close> /*call*/, int fd) { active->fds.erase(fd); }
void before(Tag<Call::closedir> /*call*/, DIR* d) { active->fds.erase(dirfd(d)); }

template <Call C, typename R, typename... A>
void after(Tag<C> /*call*/, R /*result*/, A... /*arguments*/) {}

void after(Tag<Call::open> /*call*/, int fd, const char* path, int flags, mode_t /*mode*/) {
  if (fd >= 0)
    active->fds[fd] =
        (flags & O_TMPFILE) == O_TMPFILE ? std::string(path) + "/(unnamed)" : std::string(path);
}

void after(Tag<Call::opendir> /*call*/, DIR* d, const char* path) {
  if (d != nullptr) active->fds[dirfd(d)] = path;
}

// A file made older than a test can make it.
void after(Tag<Call::fstatat> /*call*/, int rc, int dirfd, const char* path, struct stat* st,
           int /*flags*/) {
  if (rc != 0) return;
  const int age = active->ageOf(joined(dirfd, path));
  st->st_mtim.tv_sec -= age;
  st->st_ctim.tv_sec -= age;
}

// A file system of another kind than the one under the test.
void after(Tag<Call::statfs> /*call*/, int rc, const char* path, struct statfs* fs) {
  if (rc == 0) fs->f_type = static_cast<decltype(fs->f_type)>(active->typeOf(path, fs->f_type));
}
void after(Tag<Call::fstatfs> /*call*/, int rc, int fd, struct statfs* fs) {
  if (rc == 0)
    fs->f_type = static_cast<decltype(fs->f_type)>(active->typeOf(active->pathOf(fd), fs->f_type));
}

// Linking an unnamed file names it: its descriptor takes the new name.
void after(Tag<Call::linkat> /*call*/, int rc, int fromDir, const char* from, int toDir,
           const char* to, int flags) {
  constexpr std::string_view proc = "/proc/self/fd/";
  int linked = -1;
  if ((flags & AT_EMPTY_PATH) != 0 && *from == '\0') {
    linked = fromDir;
  } else if (std::string_view(from).substr(0, proc.size()) == proc) {
    linked = std::atoi(from + proc.size());
  }
  if (rc == 0 && active->fds.count(linked) != 0) active->fds[linked] = joined(toDir, to);
}

#define TICKTRACK_ARGUMENTS(...) __VA_ARGS__

// Each call's stand-in, made from the list: the path it acts on taken
// first (a close forgets it), then the call carried out or failed.
const SystemCalls faultyCalls = {
#define TICKTRACK_FAULTY(name, result, parameters, arguments, on)                            \
  .name = [] parameters -> result {                                                          \
    const std::string subject = subjectOf on;                                                \
    const int callFlags = flagsOf(Tag<Call::name>{}, TICKTRACK_ARGUMENTS arguments);         \
    before(Tag<Call::name>{}, TICKTRACK_ARGUMENTS arguments);                                \
    result callResult =                                                                      \
        run(Call::name, subject, callFlags, [&] { return realSystemCalls.name arguments; }); \
    after(Tag<Call::name>{}, callResult, TICKTRACK_ARGUMENTS arguments);                     \
    return callResult;                                                                       \
  },
    TICKTRACK_SYSTEM_CALLS(TICKTRACK_FAULTY)
#undef TICKTRACK_FAULTY
};

}  // namespace

const Call allCalls[] = {
#define TICKTRACK_CALL(name, result, parameters, arguments, on) Call::name,
    TICKTRACK_SYSTEM_CALLS(TICKTRACK_CALL)
#undef TICKTRACK_CALL
};
const size_t callCount = std::size(allCalls);

const char* nameOf(Call call) {
  static const char* const names[] = {
#define TICKTRACK_NAME(name, result, parameters, arguments, on) #name,
      TICKTRACK_SYSTEM_CALLS(TICKTRACK_NAME)
#undef TICKTRACK_NAME
  };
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
