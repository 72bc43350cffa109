// The registry behind ForkLocalFd. A fork() takes both locks in its prepare step: the
// barrier's exclusively, so no thread is between creating and registering a descriptor,
// and the registry's, so none is between unregistering and closing one. The child then
// replaces what is registered and makes both locks anew; its copy of the registry stays true, as
// every number in it is still open there (on /dev/null).
#include "burrowkit/base/fork_local.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

namespace burrowkit::base {
namespace {

struct Registry {
  std::shared_mutex barrier;
  std::mutex lock;
  std::unordered_set<int> descriptors;
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Never destroyed: descriptors may still be closed while the process exits.
Registry& registry() {
  static Registry* const instance = [] {
    auto* made = new Registry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *instance;
}

void before_fork() {
  Registry& r = registry();
  r.barrier.lock();
  r.lock.lock();
}

void after_fork_in_parent() {
  Registry& r = registry();
  r.lock.unlock();
  r.barrier.unlock();
}

// Only system calls here: the child may not allocate after a fork of a threaded process.
void after_fork_in_child() {
  Registry& r = registry();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (const int fd : r.descriptors) {
    // Without /dev/null (a bare container) closing is the lesser harm.
    if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
  }
  if (null >= 0) ::close(null);
  // Made anew, not unlocked: the child's thread is not the one that took them.
  new (&r.lock) std::mutex;
  new (&r.barrier) std::shared_mutex;
}

}  // namespace

ForkBarrier::ForkBarrier() { registry().barrier.lock_shared(); }
ForkBarrier::~ForkBarrier() { registry().barrier.unlock_shared(); }

ForkLocalFd::ForkLocalFd(UniqueFd fd) : fd_(std::move(fd)) {
  if (!fd_) return;
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  r.descriptors.insert(fd_.get());
}

ForkLocalFd& ForkLocalFd::operator=(ForkLocalFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

UniqueFd ForkLocalFd::release() {
  if (!fd_) return {};
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  r.descriptors.erase(fd_.get());
  return std::move(fd_);
}

void ForkLocalFd::reset() {
  if (!fd_) return;
  Registry& r = registry();
  // Closed under the lock: a fork never sees the number registered yet closed, which a
  // later descriptor could have taken over.
  std::lock_guard lock(r.lock);
  r.descriptors.erase(fd_.get());
  fd_.reset();
}

}  // namespace burrowkit::base
