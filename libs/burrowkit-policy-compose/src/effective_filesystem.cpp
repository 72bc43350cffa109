// Filesystem decisions of an effective sandbox: both policies asked, the more
// restrictive answer kept, in a path context bound to this one composition.
#include "burrowkit/compose/effective_filesystem.hpp"

#include <algorithm>
#include <variant>

namespace burrowkit::compose {

using policy::FilesystemMode;
using policy::PathAccess;

// Denied beats everything. An External on only one side then also yields Denied. ReadWrite needs
// both sides, and any other pair is ReadOnly. For example, (ReadWrite, ReadOnly) gives ReadOnly,
// (External, ReadWrite) gives Denied, and (External, External) gives External.
PathAccess combine_path_access(PathAccess requested, PathAccess ceiling) {
  if (requested == PathAccess::Denied || ceiling == PathAccess::Denied) return PathAccess::Denied;
  // External means "someone else decides": only when both sides say so; one local
  // answer against an outside one has no owner for the combination.
  if (requested == PathAccess::External || ceiling == PathAccess::External) {
    return requested == ceiling ? PathAccess::External : PathAccess::Denied;
  }
  if (requested == PathAccess::ReadWrite && ceiling == PathAccess::ReadWrite) {
    return PathAccess::ReadWrite;
  }
  return PathAccess::ReadOnly;
}

// Matches against the wrapped context, so relative patterns see the workspace roots bound for this
// sandbox.
bool EffectivePathContext::pattern_matches(const policy::PathPattern& pattern,
                                           std::string_view path) const {
  return pattern.matches(path, context_);
}

// An absolute pattern yields a single search root, its literal prefix. A relative pattern yields
// one root per workspace root, joined with exactly one slash. For example, root "/w" or "/w/" with
// prefix "src" gives "/w/src", and an empty prefix gives "/w". With no workspace roots a relative
// pattern yields no roots.
std::vector<std::string> EffectivePathContext::glob_search_roots(
    const policy::PathPattern& pattern) const {
  std::string prefix = pattern.literal_prefix();
  if (pattern.absolute()) return {std::move(prefix)};
  std::vector<std::string> roots;
  roots.reserve(context_.workspace_roots().size());
  for (const std::string& root : context_.workspace_roots()) {
    std::string joined = root;
    if (!prefix.empty()) {
      if (joined.empty() || joined.back() != '/') joined.push_back('/');
      joined += prefix;
    }
    roots.push_back(std::move(joined));
  }
  return roots;
}

std::vector<std::string> EffectivePathContext::resolve(const policy::PathSelector& selector) const {
  return selector.resolve(context_);
}

std::expected<PathAccess, CompositionError> EffectiveFilesystemPolicy::access_for_path(
    std::string_view path, const EffectivePathContext& context) const {
  // The context's workspace roots were bounded by this sandbox's ceiling; another
  // sandbox's context could carry roots this one never granted.
  if (!context.identity().same_as(identity_)) {
    return std::unexpected(CompositionError::path_context_mismatch());
  }
  // The requested policy is asked first, so its evaluation error is reported before the ceiling is
  // consulted.
  auto requested = requested_.access_for_path(path, context.context());
  if (!requested) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Filesystem,
                                                               std::move(requested.error())));
  }
  auto ceiling = ceiling_.access_for_path(path, context.context());
  if (!ceiling) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Filesystem,
                                                               std::move(ceiling.error())));
  }
  // Both answers came from the same context, so the combination compares like with like.
  return combine_path_access(*requested, *ceiling);
}

namespace {

// Only ever sets flags and never clears them, so calls accumulate over both policies and all their
// selectors.
void note_selector(FilesystemRequirements& out, const policy::PathSelector& selector) {
  switch (selector.kind()) {
    case policy::PathSelectorKind::Absolute:
      out.absolute_scopes = true;
      break;
    case policy::PathSelectorKind::WorkspaceRoot:
      out.workspace_scopes = true;
      break;
    case policy::PathSelectorKind::Root:
      out.root_scopes = true;
      break;
    case policy::PathSelectorKind::Minimal:
      out.minimal_scopes = true;
      break;
    case policy::PathSelectorKind::Tmpdir:
      out.tmpdir_scopes = true;
      break;
    case policy::PathSelectorKind::SlashTmp:
      out.conventional_temporary_scopes = true;
      break;
  }
}

// Glob targets count as absolute or workspace scopes by their absolute flag. Selector targets and
// read-only subpaths are classified by selector kind.
void note_policy(FilesystemRequirements& out, const policy::FilesystemPolicy& policy) {
  if (!policy.rules.empty()) out.scopes = true;
  if (!policy.protected_relative_paths.empty()) out.protected_paths = true;
  for (const policy::FilesystemRule& rule : policy.rules) {
    if (const auto* selector = std::get_if<policy::PathSelector>(&rule.target)) {
      out.selector_rules = true;
      note_selector(out, *selector);
    } else {
      const auto& pattern = std::get<policy::PathPattern>(rule.target);
      out.globs = true;
      if (rule.access == policy::AccessMode::Deny) out.deny_globs = true;
      if (pattern.absolute()) {
        out.absolute_scopes = true;
      } else {
        out.workspace_scopes = true;
      }
    }
    if (!rule.read_only_subpaths.empty()) out.read_only_subpaths = true;
    for (const policy::PathSelector& subpath : rule.read_only_subpaths) note_selector(out, subpath);
  }
}

// Only deny rules whose target is a pattern count. Allow globs and selector denies do not.
bool has_deny_glob(const policy::FilesystemPolicy& policy) {
  return std::any_of(policy.rules.begin(), policy.rules.end(), [](const auto& rule) {
    return rule.access == policy::AccessMode::Deny &&
           std::holds_alternative<policy::PathPattern>(rule.target);
  });
}

}  // namespace

// The flags are the union over both policies. The mode is Unrestricted or External only when both
// sides agree, so (Unrestricted, External) becomes Restricted.
FilesystemRequirements EffectiveFilesystemPolicy::requirements() const {
  FilesystemRequirements out;
  note_policy(out, requested_);
  note_policy(out, ceiling_);
  if (requested_.mode == FilesystemMode::Unrestricted &&
      ceiling_.mode == FilesystemMode::Unrestricted) {
    out.mode = FilesystemMode::Unrestricted;
  } else if (requested_.mode == FilesystemMode::External &&
             ceiling_.mode == FilesystemMode::External) {
    out.mode = FilesystemMode::External;
  } else {
    out.mode = FilesystemMode::Restricted;
  }
  return out;
}

// When both sides have deny globs, the larger limit is used, but only if both set one. A missing
// limit on either side leaves the depth unset. When only one side has deny globs, its limit is
// used. When neither does, the depth stays unset. For example, 3 and 5 give 5, and 3 with none
// gives none.
FilesystemLowering EffectiveFilesystemPolicy::lowering() const {
  const bool requested_globs = has_deny_glob(requested_);
  const bool ceiling_globs = has_deny_glob(ceiling_);
  std::optional<std::size_t> depth;
  if (requested_globs && ceiling_globs) {
    if (requested_.glob_scan_max_depth && ceiling_.glob_scan_max_depth) {
      depth = std::max(*requested_.glob_scan_max_depth, *ceiling_.glob_scan_max_depth);
    }
  } else if (requested_globs) {
    depth = requested_.glob_scan_max_depth;
  } else if (ceiling_globs) {
    depth = ceiling_.glob_scan_max_depth;
  }
  return FilesystemLowering(requested_, ceiling_, depth);
}

}  // namespace burrowkit::compose
