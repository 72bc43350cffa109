// The host's own files inside every sandbox: the device nodes Bubblewrap binds into its
// /dev and the entries of /proc that belong to the kernel rather than to a process. They
// are the host's inodes, and a root host's command runs as their owner (its uid 0 is the
// host's), so a chmod, chown or utimes inside would change them for the whole machine,
// and the tables only root may read would be open to it. Every one is therefore a
// read-only mount, and the root-only tables are masked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "burrowkit/linux_backend/process_spawn.hpp"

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

// Bubblewrap arguments, after "--proc" "/proc": a root-only table or an entry whose
// content depends on the procfs instance becomes an empty read-only mask, and every other
// entry the host's own entry bound read-only over it.
std::vector<std::string> read_only_proc_args(std::span<const GlobalProcEntry> entries);

// The host device nodes Bubblewrap's "--dev" binds into the sandbox, with the terminal it
// binds as /dev/console when standard output is one, each with its current mount flags.
// Missing nodes are left out.
std::vector<ReadOnlyHostPath> bound_device_nodes(const std::optional<std::string>& terminal);

}  // namespace burrowkit::linux_backend
