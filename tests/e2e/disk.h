// Disks for the end-to-end tests, in a mount namespace of the test's own:
// ext4 images on loop devices, mounted, remounted read-only, detached and
// attached again under another device, and one over a FUSE file whose
// writes fail in a chosen byte range (failing_disk.c), as a bad sector's do.
// They need root, loop devices, mkfs.ext4 and (for the failing one) FUSE;
// each says why it cannot be made where it cannot.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

// A mount namespace held by a child until this goes; whatever is mounted
// in it goes with it.
class MountNamespace {
 public:
  MountNamespace();
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;

  bool ok() const { return holder_.reported() != 0; }

  // Runs a shell command in the namespace; whether it exited with 0. Its
  // output goes to out when given, else nowhere.
  bool sh(const std::string& command, std::string* out = nullptr) const;

  // Options that run ticktrack in the namespace (o's own setup runs after).
  RunOptions enter(RunOptions o = {}) const;

  // The path as the namespace sees it, reached from the test's process.
  std::string at(const std::string& path) const;

  pid_t pid() const { return holder_.pid(); }

 private:
  HoldingChild holder_;
};

// Why an ext4 image cannot be loop-mounted here, or empty.
std::string loopMountMissing();

// Makes an ext4 image of megabytes at image (1 KiB blocks, so that a small
// data file has blocks of its own), with mkfs.ext4's further options; false
// when that failed.
bool makeExt4Image(const std::string& image, int megabytes, const std::string& options = "");

// The loop device dir is mounted from in ns ("/dev/loop3"), or "".
std::string mountSource(const MountNamespace& ns, const std::string& dir);

// The byte ranges the file at path has on its device (FIEMAP), as offsets
// from the device's start and lengths.
std::vector<std::pair<long long, long long>> deviceExtents(const std::string& path);

// ext4 on a loop device over the FUSE file of failing_disk, mounted at dir
// in ns. Torn down in order when it goes: the ext4 file system, then the
// FUSE server.
class FailingDisk {
 public:
  FailingDisk(const MountNamespace& ns, const std::string& scratch, const std::string& dir);
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  // Why the disk could not be made; empty when it is mounted.
  const std::string& missing() const { return missing_; }

  // Makes writes touching [from, to) of the device fail; off again.
  bool arm(long long from, long long to) const;
  bool disarm() const;
  long long failedWrites() const;  // so far

  // Unmounts, checks the file system (fsck -n, its findings ignored) and
  // mounts it again, as after a reboot; false when that failed.
  bool remount() const;

 private:
  const MountNamespace& ns_;
  std::string fuseDir_, dir_, image_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string missing_;
};

// A directory served again through FUSE (passthrough_fs.c) at mountPoint,
// each inode number the backing one plus offset; in the test's own mount
// namespace, as an sshfs mount is. Unmounted when it goes.
class PassthroughMount {
 public:
  PassthroughMount(const std::string& backing, const std::string& mountPoint,
                   unsigned long long offset);
  ~PassthroughMount();
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;

  // Why it could not be mounted; empty when it is.
  const std::string& missing() const { return missing_; }

 private:
  std::string mountPoint_;
  pid_t server_ = -1;
  std::string missing_;
};
