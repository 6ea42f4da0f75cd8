/*
 * Makes test disks by running mount tools and FUSE servers as child processes, mostly inside a
 * mount namespace that a holding child keeps open. Children enter that namespace through its /proc
 * entry, and the test process reaches files in it through the holder's /proc root. FailingDisk
 * stacks an ext4 image, a FUSE server and a loop mount, and takes them down from the top.
 * PassthroughMount instead mounts in the test's own namespace, so it has to unmount explicitly.
 * Setup that cannot finish leaves its reason in missing_, and the destructors cope with whatever
 * stage was reached.
 */
#include "e2e/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

std::string namespacePath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/mnt"; }

// Joins the mount namespace at path (namespacePath); false when that
// failed. It allocates nothing: a child of fork calls it.
bool joinNamespace(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // CLONE_NEWNS makes setns refuse a descriptor of another namespace type. Membership does not
  // depend on the descriptor, so it can be closed right after.
  bool joined = fd >= 0 && setns(fd, CLONE_NEWNS) == 0;
  if (fd >= 0) close(fd);
  return joined;
}

bool commandExists(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

MountNamespace::MountNamespace()
    : holder_([]() -> char {
        // Without the recursive MS_PRIVATE, mounts made here could propagate back to the host
        // where its root is shared. The result becomes the byte that ok() tests, 0 for failure.
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      }) {}

bool MountNamespace::sh(const std::string& command, std::string* out) const {
  // Built before the fork, so that the child allocates nothing before exec.
  std::string path = namespacePath(pid());
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    if (!joinNamespace(path)) _exit(125);
    // The copy made by dup2 lacks close-on-exec, so the shell keeps the pipe as its stdout while
    // both original ends close at exec.
    dup2(pipeFds[1], STDOUT_FILENO);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held this end, the read loop would never see end of file.
  close(pipeFds[1]);
  std::string text;
  char buf[4096];
  // Draining comes before waitpid: a command that filled the pipe would otherwise block and never
  // exit.
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  // Output is handed over even when the command exits non-zero, but not when fork or waitpid
  // failed.
  if (out != nullptr) *out = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunOptions MountNamespace::enter(RunOptions o) const {
  std::function<void()> own = o.inChild;
  // The caller's hook runs after the join, so it already sees the namespace's mounts.
  o.inChild = [path = namespacePath(pid()), own] {
    if (!joinNamespace(path)) _exit(125);
    if (own) own();
  };
  return o;
}

std::string MountNamespace::at(const std::string& path) const {
  // The path must be absolute, as it is appended directly: with pid 42, /mnt/a becomes
  // /proc/42/root/mnt/a.
  return "/proc/" + std::to_string(pid()) + "/root" + path;
}

std::string loopMountMissing() {
  if (geteuid() != 0) return "needs root to mount file systems";
  if (access("/dev/loop-control", F_OK) != 0 && access("/dev/loop0", F_OK) != 0)
    return "no loop devices here";
  for (const char* tool : {"mkfs.ext4", "losetup", "fsck.ext4"})
    if (!commandExists(tool)) return std::string(tool) + " missing (package e2fsprogs, mount)";
  MountNamespace ns;
  if (!ns.ok()) return "cannot make a mount namespace here (unshare refused)";
  return "";
}

bool makeExt4Image(const std::string& image, int megabytes, const std::string& options) {
  // The shell splits options into separate flags, and image is unquoted too, so its path must hold
  // no spaces. -F lets mkfs work on a regular file without asking.
  std::string make = "truncate -s " + std::to_string(megabytes) + "M " + image +
                     " && mkfs.ext4 -q -F -b 1024 " + options + " " + image + " >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}

std::string mountSource(const MountNamespace& ns, const std::string& dir) {
  std::string out;
  if (!ns.sh("findmnt -n -o SOURCE --mountpoint " + dir, &out)) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::pair<long long, long long>> deviceExtents(const std::string& path) {
  std::vector<std::pair<long long, long long>> extents;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return extents;
  constexpr unsigned count = 64;
  // A fiemap header is followed in memory by its extent array, so one buffer holds both. At most
  // 64 extents come back.
  std::vector<char> buf(sizeof(fiemap) + count * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Flushes the file first, so that data still awaiting allocation gets its place on the device.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = count;
  if (ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    // A pair of 8192 and 1024 covers bytes 8192 up to 9216, which is arm(8192, 9216).
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
      extents.emplace_back(static_cast<long long>(map->fm_extents[i].fe_physical),
                           static_cast<long long>(map->fm_extents[i].fe_length));
  }
  close(fd);
  return extents;
}

FailingDisk::FailingDisk(const MountNamespace& ns, const std::string& scratch,
                         const std::string& dir)
    : ns_(ns), fuseDir_(scratch + "/fuse"), dir_(dir), image_(scratch + "/disk.img") {
#ifndef FAILING_DISK_PROGRAM
  missing_ = "failing_disk was not built (libfuse3-dev and pkg-config missing, or a cross build)";
  return;
#else
  missing_ = loopMountMissing();
  if (!missing_.empty()) return;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    missing_ = "no /dev/fuse here";
    return;
  }
  if (!makeExt4Image(image_, 16, "")) {
    missing_ = "cannot make an ext4 image";
    return;
  }
  mkdir(fuseDir_.c_str(), 0755);
  std::string program = FAILING_DISK_PROGRAM, backing = image_, mountPoint = fuseDir_;
  const std::string nsPath = namespacePath(ns_.pid());
  server_ = fork();
  if (server_ == 0) {
    if (!joinNamespace(nsPath)) _exit(125);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    execl(program.c_str(), program.c_str(), backing.c_str(), mountPoint.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The FUSE mount exists only in the namespace, so the test looks for its file through the
  // holder's root.
  const std::string disk = ns_.at(fuseDir_ + "/disk");
  if (server_ < 0 || !waitUntil([&] { return access(disk.c_str(), F_OK) == 0; }, 10'000)) {
    missing_ = "the FUSE server did not come up (FUSE refused here)";
    return;
  }
  if (!ns_.sh("mount -o loop " + fuseDir_ + "/disk " + dir_)) {
    missing_ = "cannot loop-mount a FUSE file here";
    return;
  }
  mounted_ = true;
#endif
}

FailingDisk::~FailingDisk() {
  // Disarmed first, so that the writes unmounting flushes do not fail. The server goes last
  // because ext4 still needs its file until then.
  disarm();
  if (mounted_) ns_.sh("umount " + dir_);
  // The guard matters: kill with the initial -1 would signal every process the test may signal.
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }
}

bool FailingDisk::arm(long long from, long long to) const {
  return ns_.sh("echo " + std::to_string(from) + " " + std::to_string(to) + " > " + fuseDir_ +
                "/control");
}

bool FailingDisk::disarm() const {
  return server_ > 0 && ns_.sh("echo off > " + fuseDir_ + "/control");
}

long long FailingDisk::failedWrites() const {
  std::string out;
  if (!ns_.sh("cat " + fuseDir_ + "/control", &out)) return -1;
  // Zero is a valid count, so a control file that cannot be read gives -1 instead.
  return std::atoll(out.c_str());
}

bool FailingDisk::remount() const {
  const std::string disk = fuseDir_ + "/disk";
  // The comma drops fsck's status, which is non-zero when it finds errors, so mounting goes ahead
  // regardless. -n keeps it from changing the disk.
  return ns_.sh("umount " + dir_) && (ns_.sh("fsck.ext4 -n " + disk), true) &&
         ns_.sh("mount -o loop " + disk + " " + dir_);
}

PassthroughMount::PassthroughMount(const std::string& backing, const std::string& mountPoint,
                                   unsigned long long offset)
    : mountPoint_(mountPoint) {
#ifndef PASSTHROUGH_FS_PROGRAM
  (void)backing;
  (void)offset;
  missing_ = "passthrough_fs was not built (libfuse3-dev and pkg-config missing, or a cross build)";
#else
  if (geteuid() != 0) {
    missing_ = "needs root to mount a FUSE file system for other uids";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    missing_ = "no /dev/fuse here";
    return;
  }
  mkdir(mountPoint.c_str(), 0755);
  const std::string program = PASSTHROUGH_FS_PROGRAM, number = std::to_string(offset);
  // What the mount point's directory is now, to tell when the mount is up.
  struct stat under{};
  // Taken before the fork, since afterwards the server might already have covered the directory.
  stat(mountPoint.c_str(), &under);
  server_ = fork();
  if (server_ == 0) {
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    execl(program.c_str(), program.c_str(), backing.c_str(), mountPoint.c_str(), number.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool up =
      server_ > 0 && waitUntil(
                         [&] {
                           struct stat now{};
                           // A mounted file system has its own device number, so a changed st_dev
                           // shows that the mount is in place.
                           return stat(mountPoint.c_str(), &now) == 0 && now.st_dev != under.st_dev;
                         },
                         10'000);
  if (!up) missing_ = "the FUSE server did not come up (FUSE refused here)";
#endif
}

PassthroughMount::~PassthroughMount() {
  if (server_ <= 0) return;
  if (missing_.empty()) {
    // Unmounting precedes the kill, as a mount whose server died would leave the directory
    // unusable. The lazy umount detaches it even when busy.
    const std::string command = "fusermount3 -u " + mountPoint_ + " 2>/dev/null || umount -l " +
                                mountPoint_ + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << mountPoint_;
  }
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
}
