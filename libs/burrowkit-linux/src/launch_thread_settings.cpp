#include "launch_thread_settings.hpp"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace burrowkit::linux_backend {

namespace {

// Every call names the calling thread: "0" is the current task for each of them.
int io_priority_of_this_thread() {
  return static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0));
}

// The kernel refuses a buffer smaller than its own CPU mask, so grow until it fits.
std::vector<unsigned long> affinity_of_this_thread() {
  std::vector<unsigned long> mask(sizeof(cpu_set_t) / sizeof(unsigned long));
  for (;;) {
    if (::sched_getaffinity(0, mask.size() * sizeof(unsigned long),
                            reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
      return mask;
    }
    if (errno != EINVAL || mask.size() >= (std::size_t{1} << 16)) return {};
    mask.resize(mask.size() * 2);
  }
}

}  // namespace

std::expected<LaunchThreadSettings, int> LaunchThreadSettings::capture() {
  LaunchThreadSettings settings;
  const int raw_policy = ::sched_getscheduler(0);
  const bool resets_on_fork = raw_policy >= 0 && (raw_policy & SCHED_RESET_ON_FORK) != 0;
  sched_param parameters{};
  if (raw_policy >= 0 && ::sched_getparam(0, &parameters) == 0) {
    int policy = raw_policy & ~SCHED_RESET_ON_FORK;
    int priority = parameters.sched_priority;
    const bool real_time = policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE;
    if (resets_on_fork && real_time) {
      policy = SCHED_OTHER;
      priority = 0;
    }
    // A deadline thread cannot fork at all; its sandbox keeps the spawner's policy.
    if (policy != SCHED_DEADLINE) settings.scheduling_ = {true, policy, priority};
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) {
    settings.nice_known_ = true;
    settings.nice_ = resets_on_fork && nice < 0 ? 0 : nice;
  }
  settings.affinity_ = affinity_of_this_thread();
  settings.io_priority_ = io_priority_of_this_thread();
  // A child forked by another thread of the host meanwhile must not keep a namespace alive.
  const base::ForkBarrier no_fork_meanwhile;
  for (std::size_t i = 0; i < kThreadNamespaces.size(); ++i) {
    base::UniqueFd opened(::open(kThreadNamespaces[i].path, O_RDONLY | O_CLOEXEC));
    if (opened) {
      settings.namespaces_[i] = std::move(opened);
    } else if (errno != ENOENT) {
      return std::unexpected(errno);
    }
  }
  return settings;
}

int LaunchThreadSettings::apply() const noexcept {
  // Which namespaces differ is settled before any is joined: joining the mount namespace
  // changes what the names under /proc refer to.
  bool differs[kThreadNamespaces.size()] = {};
  for (std::size_t i = 0; i < kThreadNamespaces.size(); ++i) {
    if (!namespaces_[i]) continue;
    struct stat wanted {};
    struct stat current {};
    differs[i] = ::fstat(namespaces_[i].get(), &wanted) != 0 ||
                 ::stat(kThreadNamespaces[i].path, &current) != 0 ||
                 wanted.st_ino != current.st_ino || wanted.st_dev != current.st_dev;
  }
  for (std::size_t i = 0; i < kThreadNamespaces.size(); ++i) {
    if (differs[i] && ::setns(namespaces_[i].get(), kThreadNamespaces[i].type) != 0) return errno;
  }
  // The rest is best effort: a refusal leaves the spawner's setting in place.
  if (scheduling_.known) {
    sched_param parameters{};
    parameters.sched_priority = scheduling_.priority;
    ::sched_setscheduler(0, scheduling_.policy, &parameters);
  }
  if (nice_known_) ::setpriority(PRIO_PROCESS, 0, nice_);
  if (!affinity_.empty()) {
    ::sched_setaffinity(0, affinity_.size() * sizeof(unsigned long),
                        reinterpret_cast<const cpu_set_t*>(affinity_.data()));
  }
  // After the nice value: an I/O priority left to the default follows it.
  if (io_priority_ >= 0 && io_priority_of_this_thread() != io_priority_) {
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, io_priority_);
  }
  return 0;
}

}  // namespace burrowkit::linux_backend
