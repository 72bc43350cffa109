// Descriptors that stay with the process that made them when it forks. fork() copies
// every descriptor into the child, and a copy keeps the file behind it open for as long
// as the child lives: a copy of the write end of a command's standard input would keep
// the command from ever seeing the end of its input after the host closes it. In the
// child of a fork() each registered descriptor is replaced by /dev/null at the same
// number, so the child holds nothing of the file, and whatever in the child still owns
// the number closes /dev/null, never another file that took the number over.
#pragma once

#include <utility>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::base {

// Holds back fork() in every thread of the process while it lives, so that descriptors
// created in its scope are registered before any child can copy them. Keep its scope to
// the creation of a few descriptors.
class ForkBarrier {
 public:
  ForkBarrier();
  ~ForkBarrier();
  ForkBarrier(const ForkBarrier&) = delete;
  ForkBarrier& operator=(const ForkBarrier&) = delete;
};

// An owned descriptor that the child of a fork() does not keep (see above). Closing it,
// by `reset` or its destruction, takes it out of the registry first.
class ForkLocalFd {
 public:
  ForkLocalFd() = default;
  // Takes `fd` over and registers it (a move from an owned descriptor, so implicit).
  ForkLocalFd(UniqueFd fd);  // NOLINT(google-explicit-constructor)
  ForkLocalFd(ForkLocalFd&& other) noexcept : fd_(std::move(other.fd_)) {}
  ForkLocalFd& operator=(ForkLocalFd&& other) noexcept;
  ForkLocalFd(const ForkLocalFd&) = delete;
  ForkLocalFd& operator=(const ForkLocalFd&) = delete;
  ~ForkLocalFd() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  // Takes the descriptor out of the registry and gives it back as a plain one.
  UniqueFd release();
  void reset();

 private:
  UniqueFd fd_;
};

}  // namespace burrowkit::base
