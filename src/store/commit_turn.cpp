#include "store/commit_turn.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/lock.h"

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace {

// Whether a turn of this process is held: a save inside a command that
// already holds it goes on without waiting for itself.
bool heldHere = false;

// Whether the directory is on a file system whose flock stays on this
// machine while others may share it.
bool needsTurn(const std::string& dir) {
  struct statfs fs{};
  return statfs(dir.c_str(), &fs) == 0 &&
         static_cast<unsigned long>(fs.f_type) == static_cast<unsigned long>(FUSE_SUPER_MAGIC);
}

// The turn's content (who holds it), or nothing when there is no turn.
std::optional<std::string> holderOf(const std::string& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (!fd.isOpen() || readAll(fd.get(), 256, &text) != 0) return std::nullopt;
  return text;
}

// What names this holder: the process and the moment it took the turn.
std::string holderName() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::to_string(getpid()) + " " + std::to_string(ts.tv_sec) + "." +
         std::to_string(ts.tv_nsec) + "\n";
}

}  // namespace

CommitTurn::~CommitTurn() { release(); }

void CommitTurn::release() {
  if (path_.empty()) return;
  (void)unlink(path_.c_str());
  path_.clear();
  heldHere = false;
}

int CommitTurn::take(const std::string& file) {
  if (heldHere || !needsTurn(parentDirectory(file))) return 0;
  const std::string path = file + ".commit";
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<std::string> seen;
  auto seenSince = start;
  int refusals = 0;  // EPERMs with no turn there
  for (;;) {
    FileDescriptor fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.isOpen()) {
      path_ = path;
      heldHere = true;
      int e = writeAll(fd.get(), holderName());
      int closed = fd.close();
      return e != 0 ? e : closed;
    }
    const int e = errno;
    std::optional<std::string> holder = holderOf(path);
    // sshfs reports a name taken as EPERM, as SFTP has no code for it; with
    // no turn there, its holder gave it back in between, unless that keeps
    // happening: then the directory refuses it.
    if (e == EPERM && !holder.has_value() && ++refusals < 20) continue;
    const bool taken = e == EEXIST || (e == EPERM && holder.has_value());
    if (!taken) return e;
    const auto now = Clock::now();
    if (holder != seen) {
      seen = holder;
      seenSince = now;
    } else if (holder.has_value() &&
               now - seenSince > std::chrono::milliseconds(commitTurnStaleMillis)) {
      (void)unlink(path.c_str());  // its holder was killed while it held it
      continue;
    }
    if (now - start > std::chrono::nanoseconds(storeLockWait)) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
