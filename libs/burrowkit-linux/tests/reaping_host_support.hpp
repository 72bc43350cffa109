// What a host that reaps every child it has leaves behind: a freed process number that
// the kernel may give to any process. A test places one there (root only: clone3 with
// set_tid) and checks that the library never signals it.
#pragma once

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"

namespace burrowkit::linux_backend::testing {

// A process that pauses at a chosen number until dropped. It is the child of a separate
// placer process, so the test process itself could never wait for it by that number.
class PlacedProcess {
 public:
  // None when the number cannot be taken (not root, or the number is in use again).
  static std::optional<PlacedProcess> at(pid_t number, bool lead_group) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t placer = ::fork();
    if (placer == 0) {
      // Only system calls: this is the child of a threaded process.
      pid_t wanted = number;
      struct clone_args args {};
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
      args.set_tid_size = 1;
      const long placed = ::syscall(SYS_clone3, &args, sizeof args);
      if (placed == 0) {
        if (lead_group) ::setpgid(0, 0);
        for (;;) ::pause();
      }
      const int result = placed > 0 ? 0 : errno;
      [[maybe_unused]] auto written = ::write(report[1], &result, sizeof result);
      if (placed > 0) {
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(placed), &info, WEXITED) != 0 && errno == EINTR) {
        }
      }
      ::_exit(0);
    }
    ::close(report[1]);
    int result = -1;
    const bool reported = placer > 0 && ::read(report[0], &result, sizeof result) == sizeof result;
    ::close(report[0]);
    if (!reported || result != 0) {
      if (placer > 0) ::waitpid(placer, nullptr, 0);
      return std::nullopt;
    }
    // It pauses until killed, and only its placer could reap it: the number is its own.
    PlacedProcess process;
    process.placer_ = placer;
    process.descriptor_ = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, number, 0)));
    return process;
  }

  PlacedProcess(PlacedProcess&& other) noexcept
      : placer_(std::exchange(other.placer_, -1)), descriptor_(std::move(other.descriptor_)) {}
  PlacedProcess& operator=(PlacedProcess&&) = delete;
  ~PlacedProcess() {
    if (placer_ < 0) return;
    (void)signal_process(descriptor_.get(), SIGKILL);
    ::waitpid(placer_, nullptr, 0);
  }

  bool alive() const { return descriptor_ && !process_ended(descriptor_.get()); }

 private:
  PlacedProcess() = default;
  pid_t placer_ = -1;
  base::UniqueFd descriptor_;
};

// Another waiter of the host, as long as it lives: it reaps the first child of this
// process to end, whichever it is, and at once places a process at its freed number
// (`placed`, when the number can be taken).
class Reaper {
 public:
  explicit Reaper(bool lead_group) {
    thread_ = std::thread([this, lead_group] {
      while (!done_) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
          reaped_ = true;
          if (auto at = PlacedProcess::at(info.si_pid, lead_group)) placed_.emplace(std::move(*at));
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After `stop`.
  bool reaped() const { return reaped_; }
  std::optional<PlacedProcess>& placed() { return placed_; }

 private:
  std::atomic<bool> done_{false};
  bool reaped_ = false;
  std::optional<PlacedProcess> placed_;
  std::thread thread_;
};

// Whether "burrowkit-linux-boundary-recovery" runs (its name cut to 15 bytes).
inline bool recovery_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "burrowkit-linux") return true;
  }
  return false;
}

}  // namespace burrowkit::linux_backend::testing
