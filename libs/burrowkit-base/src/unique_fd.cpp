#include "burrowkit/base/unique_fd.hpp"

#include <unistd.h>

namespace burrowkit::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close(2) releases the descriptor even when it reports EINTR, so never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace burrowkit::base
