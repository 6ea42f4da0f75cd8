// A table of system calls that fails chosen ones, put in the store's place
// (systemCalls) for the life of a FaultCalls, so that a test can fail any
// call the store makes with any errno, in process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "store/system_call_list.h"
#include "store/system_calls.h"

// The calls of SystemCalls, by name, in the list's order.
enum class Call {
#define TICKTRACK_CALL(name, result, parameters, arguments, on) name,
  TICKTRACK_SYSTEM_CALLS(TICKTRACK_CALL)
#undef TICKTRACK_CALL
};

// Every call, for a test that walks them all.
extern const Call allCalls[];
extern const size_t callCount;

const char* nameOf(Call call);

// One fault: call fails with errnum where the path it is on matches path.
// The path of a call on a descriptor is the one it was opened with (an
// unnamed file's, O_TMPFILE, is its directory's followed by "/(unnamed)"
// until it is linked); a rename's is the name it renames to; fstatat's,
// unlinkat's and statx's the directory's joined with the name.
struct Fault {
  Call call;
  int errnum;
  // Glob patterns (fnmatch), separated by '|'; empty: any path.
  std::string path = {};
  int nth = 0;              // fail only the Nth matching call; 0: every one
  bool carriedOut = false;  // the call is carried out first (a lost reply)
  // open: only where (flags & flagMask) == flagValue.
  int flagMask = 0, flagValue = 0;

  Fault onCall(int n) const {
    Fault f = *this;
    f.nth = n;
    return f;
  }
  Fault afterDoing() const {
    Fault f = *this;
    f.carriedOut = true;
    return f;
  }
  Fault withFlags(int mask, int value) const {
    Fault f = *this;
    f.flagMask = mask;
    f.flagValue = value;
    return f;
  }
};

// Puts function in place of one call of systemCalls, chosen by name
// (ReplacedCall<&SystemCalls::fstatvfs>), until it goes, when the entry it
// replaced is put back. Made after a FaultCalls, it stands in for that
// table's entry of the call.
template <auto Entry>
class ReplacedCall {
 public:
  using Function = std::remove_reference_t<decltype(store::systemCalls.*Entry)>;
  explicit ReplacedCall(Function function) : replaced_(store::systemCalls.*Entry) {
    store::systemCalls.*Entry = function;
  }
  ~ReplacedCall() { store::systemCalls.*Entry = replaced_; }
  ReplacedCall(const ReplacedCall&) = delete;
  ReplacedCall& operator=(const ReplacedCall&) = delete;

 private:
  Function replaced_;
};

// A fault that was injected.
struct Fired {
  Call call;
  int errnum;
  std::string path;
};

// Installs the faults into systemCalls until it goes, when realSystemCalls
// is put back. One at a time. close and closedir always close, as Linux
// does however they fail.
class FaultCalls {
 public:
  explicit FaultCalls(std::vector<Fault> faults);
  ~FaultCalls();
  FaultCalls(const FaultCalls&) = delete;
  FaultCalls& operator=(const FaultCalls&) = delete;

  // statfs and fstatfs of a path matching pattern report type as f_type
  // (NFS_SUPER_MAGIC, FUSE_SUPER_MAGIC, ...).
  void fakeType(std::string pattern, long type);
  // fstatat of a path matching pattern reports the file's modification and
  // change times that many seconds earlier: a file last changed that long
  // ago, which a test cannot make otherwise.
  void fakeAge(std::string pattern, int seconds);

  // How often fault number i (in the order given) was injected.
  int timesFired(size_t i) const;
  // Records the running test as one that asserts its faults fired, for
  // tests/check-injection.
  static void noteUser();
  // How many calls of call on a path matching pattern were carried out
  // and succeeded.
  int succeeded(Call call, const std::string& pattern) const;
  const std::vector<Fired>& fired() const { return fired_; }
  // The faults injected, one a line, for a failure's message.
  std::string report() const;

  // For the table's entries: the fault that fails this call, or null; the
  // path of fd; the type a file system is to report.
  const Fault* decide(Call call, const std::string& path, int flags);
  void carriedOut(Call call, const std::string& path) { succeeded_.push_back({call, 0, path}); }
  std::string pathOf(int fd) const;
  long typeOf(const std::string& path, long real) const;
  int ageOf(const std::string& path) const;
  std::map<int, std::string> fds;  // what is open: each descriptor's path

 private:
  std::vector<Fault> faults_;
  bool inert_ = false;      // injects nothing (tests/check-injection)
  std::vector<int> seen_;   // matching calls so far, per fault
  std::vector<int> times_;  // injected, per fault
  std::vector<Fired> fired_;
  std::vector<Fired> succeeded_;
  std::vector<std::pair<std::string, long>> types_;
  std::vector<std::pair<std::string, int>> ages_;
};
