// Children that hold something for a test: a lock, a mount namespace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "e2e/run.h"
#include "e2e/scratch_home.h"
#include "store/file_descriptor.h"

// A child that runs setUp, reports the byte setUp returns, and then holds
// on to what it made (a lock, a mount namespace) until this goes: then it
// is let go and reaped.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<char()>& setUp);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  char reported() const { return reported_; }  // 0 when it reported nothing

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the child ends when this closes
  char reported_ = 0;
};

// A bind mount of source over target in a mount namespace of its own, held
// by a child that runs join through inNamespace(). Not ok where it cannot
// be made (it needs root, and unshare, which a chroot refuses).
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool ok() const { return holder_.reported() != 0; }
  RunOptions inNamespace() const;
  bool mounted() const;  // target is a mount point in the namespace

 private:
  std::string target_;
  HoldingChild holder_;
};

// home's lock file, made when missing, locked by this process (as another
// command holding its turn) until the result goes; not open when that
// failed.
store::FileDescriptor holdLock(const ScratchHome& home);
