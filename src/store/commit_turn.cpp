#include "store/commit_turn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "store/bounds.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/leftovers.h"
#include "store/system_calls.h"

namespace store {

namespace {

using Clock = std::chrono::steady_clock;

// What the turn's name adds to the data file's.
constexpr const char* turnSuffix = ".commit";

// The turn this process holds, and the thread that renews it. One at a
// time: a save inside a command that holds one already goes on without
// waiting for itself.
struct HeldTurn {
  std::string path;      // empty when none is held
  std::string identity;  // "PID TOKEN ", the start of its content
  FileDescriptor fd;     // the file made, written by the renewals only
  unsigned long long generation = 0;
  std::thread renewer;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

// Never destroyed: a renewer still running when the process exits ends
// with it.
HeldTurn& heldTurn() {
  static HeldTurn& turn = *new HeldTurn;
  return turn;
}

unsigned long long lastGeneration = 0;

// Whether this process took the turn as its lock: then every save takes it,
// whatever the file system.
bool takenAsLock = false;

// The content of the file at path, or nothing when there is none.
std::optional<std::string> contentAt(const std::string& path) {
  FileDescriptor fd(
      systemCalls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
  std::string text;
  if (!fd.isOpen() || readAll(fd.get(), 256, &text) != 0) return std::nullopt;
  return text;
}

// Whether content is a turn of identity's.
bool names(const std::optional<std::string>& content, const std::string& identity) {
  return content.has_value() && content->rfind(identity, 0) == 0;
}

// The holder a turn's content names: all of it up to the renewal count.
std::string holderIn(const std::string& content) {
  size_t first = content.find(' ');
  size_t second = first == std::string::npos ? first : content.find(' ', first + 1);
  return second == std::string::npos ? content : content.substr(0, second + 1);
}

// 16 hexadecimal digits no other turn has: random where the kernel gives
// randomness, the clock otherwise.
std::string freshToken() {
  unsigned long long value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    value = static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'007ULL +
            static_cast<unsigned long long>(ts.tv_nsec);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token(16, '0');
  for (char& c : token) {
    c = digits[value & 15];
    value >>= 4;
  }
  return token;
}

// The turn's content at its renewal n: of one length whatever n is, so
// that a renewal overwrites it whole.
std::string turnText(const std::string& identity, unsigned long long n) {
  std::string count = std::to_string(n % 10'000'000'000ULL);
  return identity + std::string(10 - count.size(), '0') + count + "\n";
}

// Rewrites the turn every commitTurnRenewMillis until stopped. The thread
// takes no signal: they stay the command's.
void startRenewing(HeldTurn& h) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  h.stop = false;
  try {
    h.renewer = std::thread([&h, fd = h.fd.get(), identity = h.identity] {
      std::unique_lock<std::mutex> lock(h.mutex);
      for (unsigned long long n = 1; !h.wake.wait_for(
               lock, std::chrono::milliseconds(commitTurnRenewMillis), [&h] { return h.stop; });
           ++n) {
        const std::string text = turnText(identity, n);
        // Called directly, not through systemCalls: a test's replacement
        // of the table serves the command's own thread.
        ssize_t written = pwrite(fd, text.data(), text.size(), 0);
        (void)written;        // a renewal lost: the check before the commit finds out
        (void)fdatasync(fd);  // for other machines, as makeTurn says
      }
    });
  } catch (const std::system_error&) {
    // No thread: the turn is not renewed, and a long save may lose it.
    h.stop = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void stopRenewing(HeldTurn& h) {
  if (!h.renewer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.stop = true;
  }
  h.wake.notify_all();
  h.renewer.join();
}

// Forgets the held turn, leaving its file as it is.
void forget(HeldTurn& h) {
  stopRenewing(h);
  h.fd.reset();
  h.path.clear();
  h.identity.clear();
  h.generation = 0;
}

// Breaks the abandoned turn at path, seen unchanged as seen for its waiter's
// bound: moves it aside under a new file's name of this process (which the
// data file's leftover rule removes, should this be killed before it does)
// and removes it. True when what moved is the turn seen abandoned: the name
// is free to take. Otherwise a live turn, made or renewed since, was moved:
// it is linked back at once where no other turn took the name meanwhile,
// so that its holder, which may be between its last look at the turn and
// its rename, keeps it; should the holder have found it lost already, the
// turn put back is abandoned in its turn and broken after the bound.
bool brokeAbandoned(const std::string& file, const std::string& path, const std::string& seen) {
  const std::string aside = freshNewFileName(file);
  if (systemCalls.rename(path.c_str(), aside.c_str()) != 0)
    return false;  // given back, or broken by another
  std::optional<std::string> moved = contentAt(aside);
  const bool broken = moved == seen;
  if (!broken) (void)systemCalls.linkat(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), 0);
  (void)systemCalls.unlink(aside.c_str());
  return broken;
}

// A waiter's own share of the abandonment bound, up to
// commitTurnSpreadMillis more: waiters that first saw a turn at the same
// moment do not all break it at the same moment, which would have one of
// them move aside the fresh turn of another.
std::chrono::milliseconds abandonmentBound() {
  unsigned value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = static_cast<unsigned>(getpid()) * 2'654'435'761u;
  return std::chrono::milliseconds(commitTurnAbandonedMillis +
                                   static_cast<long long>(value % commitTurnSpreadMillis));
}

}  // namespace

CommitTurn::~CommitTurn() { release(); }

CommitTurn::CommitTurn(CommitTurn&& other) noexcept
    : generation_(std::exchange(other.generation_, 0)) {}

CommitTurn& CommitTurn::operator=(CommitTurn&& other) noexcept {
  if (this != &other) {
    release();
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

void CommitTurn::release() {
  if (generation_ == 0) return;
  HeldTurn& h = heldTurn();
  if (h.generation == generation_) {
    stopRenewing(h);
    // Closed before it is removed: a FUSE file system keeps a file removed
    // while open under a hidden name of its own.
    h.fd.reset();
    // Removed only while it names this process: a turn broken meanwhile is
    // another's. Moved aside first (under a new file's name, which the data
    // file's leftover rule removes, should this be killed in between): on
    // SMB a name removed while another machine has the file open (a waiter
    // reading it; a client there keeps a file it closed open for a second
    // more) stays taken until that machine closes it, and a rename frees it
    // at once.
    if (names(contentAt(h.path), h.identity)) {
      const std::string aside =
          freshNewFileName(h.path.substr(0, h.path.size() - std::strlen(turnSuffix)));
      if (systemCalls.rename(h.path.c_str(), aside.c_str()) == 0)
        (void)systemCalls.unlink(aside.c_str());
      else
        (void)systemCalls.unlink(h.path.c_str());
    }
    forget(h);
  }
  generation_ = 0;
}

int CommitTurn::take(const std::string& file, const FileSystem& fs) {
  if (!takenAsLock && !fs.needsTurn) return 0;
  return takeWithin(file, storeLockWait);
}

int CommitTurn::takeAsLock(const std::string& file, Duration wait) {
  int e = takeWithin(file, wait);
  if (e == 0) takenAsLock = true;
  return e;
}

bool commitTurnLost() {
  HeldTurn& h = heldTurn();
  if (h.path.empty() || names(contentAt(h.path), h.identity)) return false;
  forget(h);
  return true;
}

namespace {

// Makes the turn at path as identity's and holds it in h: 0, or the errno
// of the creation, or (with *written set) of a write that did not take.
int makeTurn(const std::string& path, const std::string& identity, HeldTurn& h, bool* written) {
  FileDescriptor fd(
      systemCalls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.isOpen()) return errno;
  // A write whose reply was lost is looked at: the turn is held if it
  // names this process. Synced, so that other machines read it: an SMB
  // client keeps what is written in its cache while the file is open, and
  // they would read the turn empty, whoever holds it (a sync that fails
  // leaves them to read it later).
  int e = writeAll(fd.get(), turnText(identity, 0));
  if (e == 0) (void)systemCalls.fsync(fd.get());
  if (e != 0 && !(replyMayBeLost(e) && names(contentAt(path), identity))) {
    // Made here, but not with this process's name: removed again.
    fd.reset();
    (void)systemCalls.unlink(path.c_str());
    *written = true;
    return e;
  }
  h.path = path;
  h.identity = identity;
  h.fd = std::move(fd);
  return 0;
}

// What a waiter has seen of another's turn.
struct Watch {
  Clock::time_point progress;  // when the turn last changed hands
  std::optional<std::string> seen;
  Clock::time_point seenSince;      // since when it has been seen unchanged
  std::chrono::milliseconds bound;  // this waiter's: see abandonmentBound
};

// Whether the turn, holder now, is abandoned: unchanged since this waiter
// first saw it, for the waiter's bound. Notes what it sees in w.
bool abandoned(Watch& w, const std::optional<std::string>& holder, Clock::time_point now) {
  if (holder != w.seen) {
    if (!holder.has_value() || !w.seen.has_value() || holderIn(*holder) != holderIn(*w.seen))
      w.progress = now;
    w.seen = holder;
    w.seenSince = now;
    return false;
  }
  return holder.has_value() && now - w.seenSince > w.bound;
}

}  // namespace

int CommitTurn::takeWithin(const std::string& file, Duration wait) {
  HeldTurn& h = heldTurn();
  if (!h.path.empty()) return 0;
  const std::string path = file + turnSuffix;
  const auto start = Clock::now();
  Watch w{start, std::nullopt, start, abandonmentBound()};
  int refusals = 0;  // EPERMs, or replies lost, with no turn there
  for (;;) {
    bool written = false;
    const int e = makeTurn(path, std::to_string(getpid()) + " " + freshToken() + " ", h, &written);
    if (e == 0) {
      h.generation = generation_ = ++lastGeneration;
      startRenewing(h);
      return 0;
    }
    if (written) return e;
    std::optional<std::string> holder = contentAt(path);
    // sshfs reports a name taken as EPERM, as SFTP has no code for it; with
    // no turn there, its holder gave it back in between, unless that keeps
    // happening: then the directory refuses it. A reply lost is looked at
    // the same way: the turn is there (made by this call, or by another
    // command) or it is tried again. A turn this call made without its
    // content is waited out as a killed holder's.
    const bool unclear = e == EPERM || replyMayBeLost(e);
    if (unclear && !holder.has_value() && ++refusals < 20) continue;
    const bool taken = e == EEXIST || (unclear && holder.has_value());
    if (!taken) return e;
    const auto now = Clock::now();
    if (abandoned(w, holder, now) && holder.has_value()) {
      // Its holder was killed or stopped while it held it.
      const bool broken = brokeAbandoned(file, path, *holder);
      w.seen.reset();
      w.seenSince = w.progress = now;
      if (broken) continue;
    }
    if (wait <= 0) return EWOULDBLOCK;
    if (now - w.progress > std::chrono::nanoseconds(wait)) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace store
