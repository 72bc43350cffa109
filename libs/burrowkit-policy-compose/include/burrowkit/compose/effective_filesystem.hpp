// The filesystem half of an effective sandbox: the requested and the ceiling policy
// side by side, each path decided by both and the more restrictive answer kept; the
// path context bound to one composed sandbox; and what a backend must be able to
// enforce for the pair.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/compose/composition_error.hpp"
#include "burrowkit/compose/identity.hpp"
#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/pattern.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::compose {

class CompositionRequest;
class EffectiveSandbox;
std::expected<EffectiveSandbox, CompositionError> compose(CompositionRequest request);

// The more restrictive of two answers: Denied when either denies, External only when
// both are external (one external side against a local one is Denied), ReadWrite only
// when both grant it, ReadOnly otherwise.
policy::PathAccess combine_path_access(policy::PathAccess requested, policy::PathAccess ceiling);

// What the rules and protected paths of both policies use, whatever their modes, and
// the effective mode (Unrestricted when both are, External when both are, otherwise
// Restricted).
struct FilesystemRequirements {
  bool scopes = false;
  bool absolute_scopes = false;
  bool workspace_scopes = false;
  bool root_scopes = false;
  bool minimal_scopes = false;
  bool tmpdir_scopes = false;
  bool conventional_temporary_scopes = false;
  bool globs = false;
  bool deny_globs = false;
  bool read_only_subpaths = false;
  bool selector_rules = false;
  bool protected_paths = false;
  policy::FilesystemMode mode = policy::FilesystemMode::Restricted;

  friend bool operator==(const FilesystemRequirements&, const FilesystemRequirements&) = default;
};

// The policy pair as a backend lowers it into a filesystem view. Borrows the policies
// of the effective policy it came from.
class FilesystemLowering {
 public:
  const policy::FilesystemPolicy& requested() const { return *requested_; }
  const policy::FilesystemPolicy& ceiling() const { return *ceiling_; }
  // How deep to scan for deny-glob matches; nothing means unbounded.
  std::optional<std::size_t> glob_scan_max_depth() const { return glob_scan_max_depth_; }

 private:
  friend class EffectiveFilesystemPolicy;
  FilesystemLowering(const policy::FilesystemPolicy& requested,
                     const policy::FilesystemPolicy& ceiling, std::optional<std::size_t> depth)
      : requested_(&requested), ceiling_(&ceiling), glob_scan_max_depth_(depth) {}

  const policy::FilesystemPolicy* requested_;
  const policy::FilesystemPolicy* ceiling_;
  std::optional<std::size_t> glob_scan_max_depth_;
};

// A runtime path context rebuilt and validated for one composed sandbox, usable only
// with sandboxes that share its identity.
class EffectivePathContext {
 public:
  const policy::PathResolutionContext& context() const { return context_; }
  const ContextIdentity& identity() const { return identity_; }

  bool pattern_matches(const policy::PathPattern& pattern, std::string_view path) const;
  // Where a scan for the pattern's matches starts: its literal prefix for an absolute
  // pattern; each workspace root joined with it for a workspace-relative one (none
  // without workspace roots).
  std::vector<std::string> glob_search_roots(const policy::PathPattern& pattern) const;
  std::vector<std::string> resolve(const policy::PathSelector& selector) const;

 private:
  friend class EffectiveSandbox;
  EffectivePathContext(policy::PathResolutionContext context, ContextIdentity identity)
      : context_(std::move(context)), identity_(std::move(identity)) {}

  policy::PathResolutionContext context_;
  ContextIdentity identity_;
};

class EffectiveFilesystemPolicy {
 public:
  // Both normalized by composition.
  const policy::FilesystemPolicy& requested() const { return requested_; }
  const policy::FilesystemPolicy& ceiling() const { return ceiling_; }
  const ContextIdentity& identity() const { return identity_; }

  // Fails with PathContextMismatch for a context of another sandbox, and with
  // PolicyEvaluation { Filesystem } for a malformed path.
  std::expected<policy::PathAccess, CompositionError> access_for_path(
      std::string_view path, const EffectivePathContext& context) const;
  FilesystemRequirements requirements() const;
  // The depth is nothing when neither policy has a deny glob, the depth of the one
  // that has when only one has, and when both have the larger depth (nothing, that is
  // unbounded, when either is unbounded): scanning deeper only finds more to deny.
  FilesystemLowering lowering() const;

 private:
  friend std::expected<EffectiveSandbox, CompositionError> compose(CompositionRequest request);
  EffectiveFilesystemPolicy(policy::FilesystemPolicy requested, policy::FilesystemPolicy ceiling,
                            ContextIdentity identity)
      : requested_(std::move(requested)),
        ceiling_(std::move(ceiling)),
        identity_(std::move(identity)) {}

  policy::FilesystemPolicy requested_;
  policy::FilesystemPolicy ceiling_;
  ContextIdentity identity_;
};

}  // namespace burrowkit::compose
