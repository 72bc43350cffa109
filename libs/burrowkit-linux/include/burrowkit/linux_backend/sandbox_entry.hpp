// Work the host does inside a running sandbox's mount namespace, before its command is
// released: a child process of our own joins the user namespace that owns the sandbox's
// mounts (Bubblewrap's, which our user id owns, so the child holds every capability in
// it and needs none of the host's own) and then the mount namespace, and runs the work
// there.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace burrowkit::linux_backend {

// A stage of the entry that failed, as an error names it after "cannot ", and its errno.
struct SandboxEntryError {
  std::string stage;
  int error = 0;
};

// Runs `work(argument)` in a child that shares our memory (so only system calls may run
// in it, and it reports through memory it is given) inside the namespaces of
// `mount_namespace` (an open namespace file; our own is refused with EINVAL, the stage
// named "<purpose> in the host's own mount namespace"). True when the work returned 0,
// false when it returned anything else.
std::expected<bool, SandboxEntryError> run_inside_sandbox(int mount_namespace,
                                                          std::string_view purpose,
                                                          int (*work)(void*), void* argument);

}  // namespace burrowkit::linux_backend
