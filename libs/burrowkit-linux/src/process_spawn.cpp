#include "burrowkit/linux_backend/process_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "launch_thread_settings.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {

std::expected<int, LinuxBackendError> ControlledDescriptors::insert(base::UniqueFd fd,
                                                                    bool close_on_exec) {
  if (next_ == INT32_MAX) {
    return std::unexpected(
        LinuxBackendError(LinuxBackendError::Kind::ProcessDescriptorRangeExhausted));
  }
  const int number = next_++;
  entries_.push_back({std::move(fd), number, close_on_exec});
  return number;
}

std::expected<base::UniqueFd, int> move_stream_above_standard_streams(base::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  base::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return std::unexpected(errno);
  return moved;
}

namespace {

// Both ends stay out of a child of a fork() of the host: a copy of the child's write end
// of standard output would keep the host's reads from ever reaching the end.
struct StreamEnds {
  base::ForkLocalFd child;  // what the child gets as the stream
  base::ForkLocalFd host;   // the parent's end of a pipe
};

// The ends of one standard stream; `input` tells which way a pipe faces.
std::expected<StreamEnds, int> stream_for(command::StdioMode mode, bool input) {
  StreamEnds ends;
  if (mode == command::StdioMode::Inherit) return ends;
  const base::ForkBarrier no_fork_meanwhile;
  base::UniqueFd child;
  if (mode == command::StdioMode::Null) {
    child = base::UniqueFd(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!child) return std::unexpected(errno);
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    base::UniqueFd read_end(fds[0]);
    base::UniqueFd write_end(fds[1]);
    child = std::move(input ? read_end : write_end);
    ends.host = std::move(input ? write_end : read_end);
  }
  // Above the standard streams, so that setting them up in the child cannot clobber it.
  auto moved = move_stream_above_standard_streams(std::move(child));
  if (!moved) return std::unexpected(moved.error());
  ends.child = std::move(*moved);
  return ends;
}

// Everything the child needs, prepared before it exists.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const int* sources;
  const int* targets;  // ascending
  const bool* cloexec;
  int* staged;
  std::size_t count;
  int streams[3];
  int first_free;
  sigset_t old_mask;
  // The launching thread's, which the spawner's own would otherwise replace.
  const LaunchThreadSettings* settings;
  volatile int failure;
};

// Only system calls from here: the child shares the parent's memory until exec.
[[noreturn]] BURROWKIT_ON_CLONE_STACK void exec_child(ChildPlan* plan) {
  // Before the descriptors move: a namespace descriptor may sit at a target's number.
  if (const int refused = plan->settings->apply(); refused != 0) {
    plan->failure = refused;
    ::_exit(127);
  }
  // Every mapped source first moves above every target, so no dup onto a target
  // number can overwrite a source still to be placed.
  for (std::size_t i = 0; i < plan->count; ++i) {
    plan->staged[i] = ::fcntl(plan->sources[i], F_DUPFD_CLOEXEC, plan->first_free);
    if (plan->staged[i] < 0) goto fail;
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (plan->streams[stream] >= 0 && ::dup2(plan->streams[stream], stream) < 0) goto fail;
  }
  for (std::size_t i = 0; i < plan->count; ++i) {
    if (::dup3(plan->staged[i], plan->targets[i], plan->cloexec[i] ? O_CLOEXEC : 0) < 0) {
      goto fail;
    }
  }
  {
    // Close everything else: the gaps between the targets and above the last.
    unsigned int from = 3;
    for (std::size_t i = 0; i < plan->count; ++i) {
      const auto target = static_cast<unsigned int>(plan->targets[i]);
      if (target > from) ::close_range(from, target - 1, 0);
      from = target + 1;
    }
    ::close_range(from, ~0U, 0);
  }
  {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // An interpreter that ignores SIGPIPE would otherwise pass that on; a host that
    // ignores SIGCHLD would leave Bubblewrap never learning that the sandbox ended.
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGCHLD, &default_action, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &plan->old_mask, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
fail:
  plan->failure = errno;
  ::_exit(127);
}

// Bubblewrap runs with "--die-with-parent", and its parent-death signal follows the thread
// that forked it, not the process: a launch from a thread that then ends would lose its
// sandbox. So every child is forked by one thread that lives as long as the process
// ("burrowkit-spawner", started on first use and never joined), whichever thread
// launches. The host's death still ends the sandbox: the spawner ends with it. A child of
// a fork() of the host has no spawner, so it starts its own on first use.
class Spawner {
 public:
  // The process's spawner, started on first use; errno when no thread can be started.
  static std::expected<Spawner*, int> get() {
    std::call_once(registered_, [] {
      ::pthread_atfork([] { creation_.lock(); }, [] { creation_.unlock(); },
                       [] {
                         // The parent's spawner, its thread and its locks stay behind.
                         current_ = nullptr;
                         new (&creation_) std::mutex;
                       });
    });
    std::lock_guard lock(creation_);
    if (current_ != nullptr) return current_;
    // Never freed: the thread uses it until the process ends.
    auto* made = new Spawner;
    // No signal handler ever runs on the spawner (it would run in a child that
    // shares its memory): the thread starts with every signal blocked.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int failed = ::pthread_create(&thread, nullptr, &Spawner::run, made);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed != 0) {
      delete made;
      return std::unexpected(failed);
    }
    ::pthread_detach(thread);
    current_ = made;
    return made;
  }

  struct Started {
    pid_t pid;
    base::ForkLocalFd descriptor;
  };

  // Starts the child on the spawner and waits for its exec: the child with its process
  // descriptor, or errno.
  std::expected<Started, int> spawn(ChildPlan* plan) {
    Job job(plan);
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    work_.notify_one();
    finished_.wait(lock, [&job] { return job.done; });
    if (job.pid < 0) return std::unexpected(job.error);
    return Started{job.pid, std::move(job.process)};
  }

 private:
  struct Job {
    explicit Job(ChildPlan* plan) : plan(plan) {}
    ChildPlan* plan;
    pid_t pid = -1;
    base::ForkLocalFd process;
    int error = 0;
    bool done = false;
  };

  static void* run(void* self) {
    name_current_thread("burrowkit-spawner");
    auto* spawner = static_cast<Spawner*>(self);
    // One stack for every child: each runs on it only while the spawner waits for its exec.
    std::optional<CloneStack> stack;
    std::unique_lock lock(spawner->mutex_);
    for (;;) {
      spawner->work_.wait(lock, [spawner] { return !spawner->jobs_.empty(); });
      Job* job = spawner->jobs_.front();
      spawner->jobs_.pop_front();
      lock.unlock();
      std::expected<ClonedProcess, int> started = std::unexpected(0);
      if (!stack) {
        if (auto made = CloneStack::allocate()) {
          stack.emplace(std::move(*made));
        } else {
          started = std::unexpected(made.error());
        }
      }
      if (stack) {
        // Registered before any fork() of the host can copy it.
        const base::ForkBarrier no_fork_meanwhile;
        started = ClonedProcess::start(*stack, &run_child, job->plan);
        if (started) job->process = std::move(started->descriptor);
      }
      lock.lock();
      job->pid = started ? started->pid : -1;
      job->error = started ? 0 : started.error();
      job->done = true;
      spawner->finished_.notify_all();
    }
  }

  BURROWKIT_ON_CLONE_STACK static int run_child(void* plan) {
    exec_child(static_cast<ChildPlan*>(plan));
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;

  static inline std::once_flag registered_;
  static inline std::mutex creation_;
  static inline Spawner* current_ = nullptr;
};

}  // namespace

void start_spawner() { (void)Spawner::get(); }

std::expected<SpawnedProcess, LinuxBackendError> spawn_process(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, const ControlledDescriptors& descriptors,
    const StdioModes& stdio) {
  const auto spawn_failed = [](int errnum) {
    return LinuxBackendError::process_spawn_failed(base::OsError(errnum));
  };
  // Sorted by child number, checked for collisions.
  std::vector<const ControlledDescriptors::Entry*> mapped;
  for (const auto& entry : descriptors.entries()) mapped.push_back(&entry);
  std::sort(mapped.begin(), mapped.end(),
            [](const auto* a, const auto* b) { return a->child < b->child; });
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i]->child < 3 || (i > 0 && mapped[i]->child == mapped[i - 1]->child)) {
      return std::unexpected(
          LinuxBackendError(LinuxBackendError::Kind::ProcessDescriptorMappingCollision));
    }
  }
  std::vector<int> sources;
  std::vector<int> targets;
  std::unique_ptr<bool[]> cloexec(new bool[mapped.size() + 1]);
  std::vector<int> staged(mapped.size() + 1);
  int first_free = 3;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    sources.push_back(mapped[i]->host.get());
    targets.push_back(mapped[i]->child);
    cloexec[i] = mapped[i]->close_on_exec;
    first_free = std::max(first_free, mapped[i]->child + 1);
  }

  StreamEnds ends[3];
  for (int stream = 0; stream < 3; ++stream) {
    auto made = stream_for(stdio[stream], stream == 0);
    if (!made) return std::unexpected(spawn_failed(made.error()));
    ends[stream] = std::move(*made);
  }

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.sources = sources.data();
  plan.targets = targets.data();
  plan.cloexec = cloexec.get();
  plan.staged = staged.data();
  plan.count = mapped.size();
  for (int stream = 0; stream < 3; ++stream) plan.streams[stream] = ends[stream].child.get();
  plan.first_free = first_free;
  plan.failure = 0;

  // The child runs with the launching thread's signal mask, scheduling and namespaces, not
  // the spawner's.
  ::pthread_sigmask(SIG_BLOCK, nullptr, &plan.old_mask);
  const auto settings = LaunchThreadSettings::capture();
  if (!settings) return std::unexpected(spawn_failed(settings.error()));
  plan.settings = &*settings;
  auto spawner = Spawner::get();
  if (!spawner) return std::unexpected(spawn_failed(spawner.error()));
  auto child = (*spawner)->spawn(&plan);
  if (!child) return std::unexpected(spawn_failed(child.error()));
  if (plan.failure != 0) {
    // The child never got to exec; it has exited already. Waited for through its
    // descriptor: a host that reaps every child may have taken it, and its number may
    // name another process by now.
    (void)wait_process(child->descriptor.get(), true);
    return std::unexpected(spawn_failed(plan.failure));
  }
  SpawnedProcess process;
  process.pid = child->pid;
  process.descriptor = std::move(child->descriptor);
  process.stdin_writer = std::move(ends[0].host);
  process.stdout_reader = std::move(ends[1].host);
  process.stderr_reader = std::move(ends[2].host);
  return process;
}

}  // namespace burrowkit::linux_backend
