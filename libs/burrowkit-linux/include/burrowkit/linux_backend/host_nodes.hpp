// The host's own files inside a root host's sandbox: the device nodes Bubblewrap binds
// into its /dev and the entries of /proc that belong to the kernel rather than to a
// process. A root host's command runs as the host's uid 0, their owner, so a chmod, chown
// or utimes inside would change them for the whole machine (a procfs entry's mode is the
// kernel's, shared by every procfs instance), and the tables only root may read would be
// open to it. Elsewhere the command owns none of them and their modes keep it out.
//
// Bubblewrap can only make a bind read-only by refusing its devices as well, and costs a
// scan of the whole mount table per mount. So a root host covers them itself once
// Bubblewrap has built the view and before the command runs: from the sandbox's own user
// and mount namespaces, every node becomes a read-only mount, every kernel entry of /proc
// a read-only bind of itself and every root-only table an empty mask.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// A top-level /proc entry that is no process directory and no symbolic link.
struct GlobalProcEntry {
  std::string name;
  bool directory = false;

  bool operator==(const GlobalProcEntry&) const = default;
};

// The host's global /proc entries, by name. Every procfs instance shows the same ones, so
// the host's list is the sandbox's.
std::vector<GlobalProcEntry> global_proc_entries();

// One mount that covers a host file inside the sandbox, by the sandbox's path. A path
// that is not there has nothing to cover and is skipped.
struct CoverStep {
  enum class Kind {
    ReadOnly,       // the mount at the path becomes read-only
    BindReadOnly,   // the path bound over itself, read-only
    MaskFile,       // an empty read-only file no one may open
    MaskDirectory,  // an empty read-only directory
  };
  Kind kind;
  std::string path;

  bool operator==(const CoverStep&) const = default;
};

// The cover of a view whose /proc has `entries`: the device nodes (and /dev/console,
// which Bubblewrap binds from the host's terminal when standard output is one), then each
// entry bound read-only or, for a root-only table, masked.
std::vector<CoverStep> cover_steps(std::span<const GlobalProcEntry> entries);

// Makes `steps` inside the mount namespace `mount_namespace` (an open namespace file)
// from a child process of our own, which first joins the user namespace that owns it:
// the host that started Bubblewrap owns that one and holds every capability in it, so
// no capability of the host's own namespace is needed. Fails with HostFilesCoverFailed
// naming the stage that could not be taken (our own namespace is refused with EINVAL).
std::expected<void, LinuxBackendError> cover_host_files(int mount_namespace,
                                                        std::span<const CoverStep> steps);

}  // namespace burrowkit::linux_backend
