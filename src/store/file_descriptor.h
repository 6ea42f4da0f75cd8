// An open file descriptor that is closed when its owner goes, so every
// early return of a load or a save closes what it opened.
#pragma once

#include <cerrno>
#include <utility>

#include "store/system_calls.h"

namespace store {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // Closes now; the errno of a failed close, or 0. A file written to must
  // be closed this way, as close can report a failed write.
  int close() {
    if (fd_ < 0) return 0;
    int rc = systemCalls.close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

  void reset() {
    if (fd_ >= 0) (void)systemCalls.close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace store
