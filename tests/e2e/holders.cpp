/*
 * Keeps a mount namespace or a lock in being while a test runs. For a namespace, a forked child
 * makes it, reports one byte over a pipe that the constructor waits for, and then blocks on a
 * second pipe until the destructor closes it. Runs enter the namespace through the child's /proc
 * entry, so the holder must still be alive then. The lock needs no child: it lives as long as the
 * descriptor.
 */
#include "e2e/holders.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/lock.h"
#include "support/files.h"

using namespace store;

HoldingChild::HoldingChild(const std::function<char()>& setUp) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Without this the child would hold a write end of the pipe it waits on, and never see it
    // close.
    close(release[1]);
    char byte = setUp();
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  if (pid_ < 0 || read(ready[0], &reported_, 1) != 1) reported_ = 0;
  close(ready[0]);
}

HoldingChild::~HoldingChild() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

BindMount::BindMount(const std::string& source, const std::string& target)
    : target_(target), holder_([&]() -> char {
        // Making the new namespace's mounts private keeps the bind mount from spreading back to
        // the test's own namespace.
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
      }) {}

RunOptions BindMount::inNamespace() const {
  std::string path = "/proc/" + std::to_string(holder_.pid()) + "/ns/mnt";
  return withChildSetup([path] {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(125);
  });
}

bool BindMount::mounted() const {
  std::string info = readFile("/proc/" + std::to_string(holder_.pid()) + "/mountinfo");
  return info.find(" " + target_ + " ") != std::string::npos;
}

FileDescriptor holdLock(const ScratchHome& home) {
  FileDescriptor fd(open(lockPath(home.dataFile()).c_str(), O_RDONLY | O_CREAT, 0600));
  if (!fd.isOpen() || flock(fd.get(), LOCK_EX) != 0) return FileDescriptor();
  return fd;
}
