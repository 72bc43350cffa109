// A host that has the kernel reap its children and discard their statuses (SIGCHLD
// ignored) while the guard lives. The action before it comes back however the test leaves
// the scope, a failed assertion included: a later test must not run in such a host.
#pragma once

#include <signal.h>

namespace burrowkit::linux_backend::testing {

class IgnoredChildSignal {
 public:
  IgnoredChildSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    set_ = ::sigaction(SIGCHLD, &ignore, &old_) == 0;
  }
  IgnoredChildSignal(const IgnoredChildSignal&) = delete;
  IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;
  ~IgnoredChildSignal() {
    if (set_) ::sigaction(SIGCHLD, &old_, nullptr);
  }

  bool set() const { return set_; }

 private:
  struct sigaction old_ {};
  bool set_ = false;
};

}  // namespace burrowkit::linux_backend::testing
