// Runs a piece of a test in a forked child, optionally as process 1 of a new PID namespace
// (inside a new user namespace), the way the helper runs inside the sandbox.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace burrowkit::helper::testing {

// The child's exit code, or 128 + signal number when it was killed; -1 when it could not be
// started. `body` runs in the child and its return value is the exit code.
inline int run_child(const std::function<int()>& body, bool new_pid_namespace = false) {
  const pid_t outer = fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    alarm(60);  // a hung child ends its test instead of stalling it
    if (new_pid_namespace) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(120);
      const pid_t inner = fork();  // process 1 of the new namespace
      if (inner < 0) _exit(121);
      if (inner == 0) {
        alarm(60);
        _exit(body());
      }
      int status = 0;
      if (waitpid(inner, &status, 0) != inner) _exit(122);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    _exit(body());
  }
  int status = 0;
  if (waitpid(outer, &status, 0) != outer) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace burrowkit::helper::testing
