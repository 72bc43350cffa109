// The private filesystem view of one launch: the effective filesystem policy lowered
// into Bubblewrap mount arguments, the open files those arguments name, the temporary
// host mount targets the view needed and the paths a monitor must keep from being
// created while the command runs. Bubblewrap performs every mount; the lowering only
// reads the host (metadata, canonical paths, deny-glob listings) and registers
// temporary targets.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/backend/request.hpp"
#include "burrowkit/backend/sandbox_backend.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/compose/effective_filesystem.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/linux_backend/host_trusted_file.hpp"
#include "burrowkit/linux_backend/mount_target.hpp"
#include "burrowkit/linux_backend/tmpfs_size.hpp"
#include "burrowkit/linux_backend/view_steps.hpp"

namespace burrowkit::linux_backend {

// How one path of the view is mounted.
enum class Mount : std::uint8_t {
  ReadOnly = 0,
  ReadWrite = 1,
  ReadOnlyOverride = 2,  // a read-only view over a path inside a writable area
  Deny = 3,              // hidden behind an empty mask
};

struct FilesystemPlan {
  FilesystemPlan() = default;
  FilesystemPlan(FilesystemPlan&&) = default;
  FilesystemPlan& operator=(FilesystemPlan&&) = default;
  // Temporary targets go last first, as a running child would drop them: what
  // Bubblewrap made inside a directory it also made must go before that directory.
  ~FilesystemPlan() {
    // A batch per hold of the setup lock; one that cannot be given up now tries once more
    // on its own as it is dropped.
    (void)SyntheticMountTarget::cleanup_all(mount_targets);
    while (!mount_targets.empty()) mount_targets.pop_back();
  }

  // In emission order; descriptor arguments hold host numbers until remapped.
  std::vector<std::string> arguments;
  // Every file whose number occurs in `arguments`, in emission order.
  std::vector<base::UniqueFd> descriptors;
  // Created or joined for this launch, in that order; the running child removes them
  // last first.
  std::vector<SyntheticMountTarget> mount_targets;
  // Missing paths that must not be created while the command runs, in path order.
  std::vector<std::string> protected_paths;
  // The mounts that land where a sandbox may write, or on a deny-glob match, in emission
  // order: made from inside the sandbox once Bubblewrap has built the rest, since a name
  // there may lead elsewhere by the time Bubblewrap would resolve it. Writable directories
  // a bind of the view shows already are made there too: Bubblewrap's cost grows with the
  // square of its binds.
  std::vector<ViewStep> view_steps;
  // Whether the launch remounts the root read-only after the view is built: in the
  // restricted mode, unless the view grants write on "/" itself.
  bool read_only_root = false;

  // Rewrites the number after each "--ro-bind-data", "--ro-bind-fd" and "--bind-fd"
  // from a host descriptor to the child's. A number missing from `map`, or text that
  // is no 32-bit number (reported as -1), is UnretainedMountDescriptor.
  static std::expected<void, LinuxBackendError> remap_descriptor_arguments(
      std::vector<std::string>& arguments, const std::map<int, int>& map);
};

namespace filesystem {

using MountTable = std::map<std::string, Mount, ComponentOrder>;

// Stores `path` lexically normalized; a second kind for the same path merges so that
// Deny wins, then ReadOnlyOverride, and ReadWrite survives only against ReadWrite.
void insert_mount(MountTable& table, std::string_view path, Mount kind);

// What the lowering reads besides the policy.
struct LoweringInput {
  // Checked against the prepared request's identity and capability snapshot.
  const backend::SandboxBackend& backend;
  const backend::PreparedBackendRequest& request;
  // The sealed helper copy, reopened through /proc/self/fd.
  int helper_snapshot = -1;
  // The gateway's pinned socket in the proxy modes, else -1.
  int gateway_socket = -1;
  // The per-user state root, hidden from every view.
  std::string state_root = default_state_root();
  // Kept read-only (or hidden) wherever the restricted view would let the command change
  // them; the unrestricted view lets it change the host's own programs, so it keeps
  // nothing.
  std::vector<HostTrustedFile> trusted_files = {};
  // Where other sandboxes of the process may write: no mount of this view passes through
  // a link below one, as below its own workspace roots.
  std::vector<std::string> sandbox_writable_places = {};
};

std::expected<FilesystemPlan, LinuxBackendError> lower(
    const LoweringInput& input, const compose::EffectiveFilesystemPolicy& policy);

}  // namespace filesystem
}  // namespace burrowkit::linux_backend
