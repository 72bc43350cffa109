// Filesystem policy: builders, validation, merging of duplicate targets and the
// lexical access decision for one path.
#include "burrowkit/policy/filesystem.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "burrowkit/path/lexical.hpp"
#include "enum_words.hpp"
#include "path_text.hpp"

namespace burrowkit::policy {

namespace {

// The one protected name every restricted policy starts with; `dangerously_allow_git_write`
// removes it again by comparing components, not text.
constexpr std::string_view kGit = ".git";

// Folds `value` into `seed` using shifted copies of the seed, so the result depends on the order
// of the folds: swapping two glob components changes the key's hash.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

bool is_glob(const FilesystemTarget& target) { return std::holds_alternative<PathPattern>(target); }

// The number of normal components of the location `first` joined with `second` (a
// '/' between them) when `path` lies within it, by whole components; nothing
// otherwise. This is `is_within` and `normal_component_count` in one walk over the
// already split `path`, without building the joined text: access decisions run it for
// every resolved location of every rule. `path` is absolute and free of "..".
std::optional<std::size_t> containing_depth(const std::vector<path::Component>& path,
                                            std::string_view first, std::string_view second) {
  // Shared by both walks, so the walk over `second` carries on at the component where `first`
  // stopped.
  std::size_t index = 0;
  std::size_t normals = 0;
  bool any = false;
  auto walk = [&](std::string_view text, bool may_be_rooted) {
    // A rooted location must meet the path's Root component and resumes matching after it. A
    // `first` without a leading '/' compares its first segment with that Root component and so
    // never matches.
    if (may_be_rooted && !text.empty() && text.front() == '/') {
      if (path.empty() || path.front().kind != path::Component::Kind::Root) return false;
      index = 1;
      any = true;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('/', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view segment = text.substr(pos, end - pos);
      pos = end + 1;
      // Empty and "." segments are skipped, so "/a//b/./" names the same location as "/a/b".
      if (segment.empty() || segment == ".") continue;
      // A ".." in a location is refused rather than resolved, so such a rule matches nothing.
      if (segment == "..") return false;
      if (index >= path.size() || path[index].kind != path::Component::Kind::Normal ||
          path[index].bytes != segment) {
        return false;
      }
      ++index;
      ++normals;
      any = true;
    }
    return true;
  };
  // A location without components holds no absolute path.
  if (!walk(first, true) || !walk(second, false) || !any) return std::nullopt;
  // Example: first "/home/u", second "proj", path "/home/u/proj/x": Root, then home, u and proj
  // match, giving 3. The location "/" gives 0: it contains every path but loses to any deeper
  // rule.
  return normals;
}

// Whether the path lies within any location `selector` names in `context`, and the
// largest normal-component count among those that contain it.
std::optional<std::size_t> selector_depth(const std::vector<path::Component>& path,
                                          const PathSelector& selector,
                                          const PathResolutionContext& context) {
  // Stays empty when no resolved location contains the path, which makes the rule not apply.
  std::optional<std::size_t> best;
  auto consider = [&](std::string_view first, std::string_view second) {
    if (auto depth = containing_depth(path, first, second)) {
      // A selector can resolve to several roots; the deepest one containing the path sets the
      // specificity.
      best = best ? std::max(*best, *depth) : *depth;
    }
  };
  // Only WorkspaceRoot joins the selector's own path below each root. Absolute uses that path
  // alone, and the other kinds use each context location as it stands.
  switch (selector.kind()) {
    case PathSelectorKind::Absolute:
      consider(selector.path(), {});
      break;
    case PathSelectorKind::WorkspaceRoot:
      for (const std::string& root : context.workspace_roots()) consider(root, selector.path());
      break;
    case PathSelectorKind::Root:
      for (const std::string& root : context.roots()) consider(root, {});
      break;
    case PathSelectorKind::Minimal:
      for (const std::string& minimal : context.minimal_paths()) consider(minimal, {});
      break;
    case PathSelectorKind::Tmpdir:
      // An unset tmpdir, like an unset /tmp below, contributes no location, so the rule matches no
      // path.
      if (context.tmpdir()) consider(*context.tmpdir(), {});
      break;
    case PathSelectorKind::SlashTmp:
      if (context.slash_tmp()) consider(*context.slash_tmp(), {});
      break;
  }
  return best;
}

}  // namespace

// Every value other than Skip prints as "Error".
std::string_view debug_name(MissingPathBehavior behavior) {
  return behavior == MissingPathBehavior::Skip ? "Skip" : "Error";
}

std::string_view debug_name(FilesystemMode mode) {
  switch (mode) {
    case FilesystemMode::Restricted:
      return "Restricted";
    case FilesystemMode::Unrestricted:
      return "Unrestricted";
    case FilesystemMode::External:
      return "External";
  }
  // Reached only by a value outside the named enumerators.
  return "Restricted";
}

std::string_view debug_name(PathAccess access) {
  switch (access) {
    case PathAccess::ReadOnly:
      return "ReadOnly";
    case PathAccess::ReadWrite:
      return "ReadWrite";
    case PathAccess::Denied:
      return "Denied";
    case PathAccess::External:
      return "External";
  }
  return "Denied";
}

namespace {

// `word_of` indexes these tables by enumerator value, so each word's position must equal its
// enumerator's value.
constexpr std::array<std::string_view, 2> kMissingPathBehaviorWords = {"error", "skip"};
constexpr std::array<std::string_view, 3> kFilesystemModeWords = {"restricted", "unrestricted",
                                                                  "external"};

}  // namespace

std::string_view to_string(MissingPathBehavior behavior) {
  return detail::word_of(kMissingPathBehaviorWords, behavior);
}

std::optional<MissingPathBehavior> parse_missing_path_behavior(std::string_view text) {
  return detail::parse_word<MissingPathBehavior>(kMissingPathBehaviorWords, text);
}

std::string_view to_string(FilesystemMode mode) {
  return detail::word_of(kFilesystemModeWords, mode);
}

std::optional<FilesystemMode> parse_filesystem_mode(std::string_view text) {
  return detail::parse_word<FilesystemMode>(kFilesystemModeWords, text);
}

// Selectors key as themselves. Patterns key by their case-folded prefix and components plus the
// absolute flag, so two patterns that differ only in case merge in `normalized`.
FilesystemTargetKey FilesystemTargetKey::of(const FilesystemTarget& target) {
  if (const auto* selector = std::get_if<PathSelector>(&target)) {
    return FilesystemTargetKey(*selector);
  }
  const auto& pattern = std::get<PathPattern>(target);
  GlobKey key{pattern.absolute(), std::nullopt, {}};
  if (pattern.prefix()) key.prefix = path::case_fold(*pattern.prefix());
  key.components.reserve(pattern.components().size());
  for (const std::string& component : pattern.components()) {
    key.components.push_back(path::case_fold(component));
  }
  return FilesystemTargetKey(std::move(key));
}

std::size_t FilesystemTargetKey::hash() const {
  if (const auto* selector = std::get_if<PathSelector>(&key_)) {
    return combine(0, selector->hash());
  }
  const auto& glob = std::get<GlobKey>(key_);
  // Selector keys start from seed 0 and glob keys from seed 1, which keeps the two variants'
  // hashes apart.
  std::size_t seed = combine(1, glob.absolute ? 1 : 0);
  // An absent prefix contributes 0 and a present one its hash plus one, so presence usually
  // changes the hash.
  seed = combine(seed, glob.prefix ? std::hash<std::string>{}(*glob.prefix) + 1 : 0);
  // The count is folded in before the components themselves.
  seed = combine(seed, glob.components.size());
  for (const std::string& component : glob.components) {
    seed = combine(seed, std::hash<std::string>{}(component));
  }
  return seed;
}

// A glob target is accepted only with Deny access. A new rule has no read-only subpaths and
// reports missing paths as errors.
std::expected<FilesystemRule, PolicyError> FilesystemRule::from_target(FilesystemTarget target,
                                                                       AccessMode access) {
  if (is_glob(target) && access != AccessMode::Deny) {
    return std::unexpected(PolicyError::unsupported_glob_access(access));
  }
  return FilesystemRule{std::move(target), access, {}, MissingPathBehavior::Error};
}

std::expected<FilesystemRule, PolicyError> FilesystemRule::with_read_only_subpath(
    PathSelector subpath) && {
  // On failure the rule is not returned; the caller gets only the error.
  if (auto added = add_read_only_subpath(std::move(subpath)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

std::expected<void, PolicyError> FilesystemRule::add_read_only_subpath(PathSelector subpath) {
  // Only a Write rule may carry read-only subpaths; `normalized` and `validate` keep that rule.
  if (access != AccessMode::Write) {
    return std::unexpected(
        PolicyError::invalid_rule("read-only subpaths require a writable parent rule"));
  }
  if (const auto* parent = std::get_if<PathSelector>(&target)) {
    // Containment is checked only when both selectors are Absolute, or both are WorkspaceRoot. Any
    // other pairing is accepted without a check, because those locations are known only from the
    // resolution context.
    const bool same_kind =
        parent->kind() == subpath.kind() && (parent->kind() == PathSelectorKind::Absolute ||
                                             parent->kind() == PathSelectorKind::WorkspaceRoot);
    if (same_kind && !path::is_within(subpath.path(), parent->path())) {
      return std::unexpected(
          PolicyError::invalid_rule("read-only subpath must be below the writable parent rule"));
    }
  }
  read_only_subpaths.push_back(std::move(subpath));
  return {};
}

namespace {

// Why `path` is no protected name, or null when it is one. Only the refusal allocates.
const char* protected_path_problem(std::string_view path) {
  // The checks run in this order, so an empty path reports emptiness and never its other problems.
  if (path.empty()) return "path must not be empty";
  if (path::contains_nul(path)) return "path must not contain a NUL character";
  if (path.front() == '/') return "path must be relative";
  // Plain relative text needs no segment walk.
  if (detail::is_plain_relative(path)) return nullptr;
  // Not rooted, so the only component that is not normal is a parent.
  bool any_normal = false;
  std::size_t pos = 0;
  // The bound includes the size itself, so the segment after a trailing '/' is read too. "a/.."
  // fails on the parent segment, and "./." fails for naming no descendant.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") return "path must not contain parent traversal or a root";
    if (!segment.empty() && segment != ".") any_normal = true;
    pos = end + 1;
  }
  if (!any_normal) return "path must name a descendant";
  return nullptr;
}

}  // namespace

std::expected<std::string, PolicyError> validate_protected_relative_path(std::string path) {
  if (const char* problem = protected_path_problem(path)) {
    return std::unexpected(PolicyError::invalid_protected_path(path, problem));
  }
  // Otherwise the text is rebuilt from the components `path::split_components` yields, joined by
  // single '/' characters.
  if (detail::is_plain_relative(path)) return path;
  std::string result;
  for (const path::Component& component : path::split_components(path)) {
    if (!result.empty()) result.push_back('/');
    result.append(component.bytes);
  }
  return result;
}

// No glob scan depth is set; `with_glob_scan_max_depth` is the only builder shown here that sets
// one.
FilesystemPolicy FilesystemPolicy::restricted(std::vector<FilesystemRule> rules) {
  return FilesystemPolicy{
      FilesystemMode::Restricted, std::move(rules), {std::string(kGit)}, std::nullopt};
}

// Unrestricted and external policies carry no rules, protected names or depth; `validate` refuses
// them if any are later added.
FilesystemPolicy FilesystemPolicy::unrestricted() {
  return FilesystemPolicy{FilesystemMode::Unrestricted, {}, {}, std::nullopt};
}

FilesystemPolicy FilesystemPolicy::external() {
  return FilesystemPolicy{FilesystemMode::External, {}, {}, std::nullopt};
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::with_rule(FilesystemRule rule) && {
  if (auto added = add_rule(std::move(rule)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

std::expected<void, PolicyError> FilesystemPolicy::add_rule(FilesystemRule rule) {
  // The mode is checked before the glob/access pairing, so a non-restricted policy always reports
  // the mode error.
  if (mode != FilesystemMode::Restricted) {
    return std::unexpected(
        PolicyError::invalid_rule("filesystem rules require a restricted filesystem policy"));
  }
  if (is_glob(rule.target) && rule.access != AccessMode::Deny) {
    return std::unexpected(PolicyError::unsupported_glob_access(rule.access));
  }
  rules.push_back(std::move(rule));
  return {};
}

std::expected<FilesystemPolicy, PolicyError>
FilesystemPolicy::with_additional_protected_relative_path(std::string path) && {
  if (auto added = add_additional_protected_relative_path(std::move(path)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

std::expected<void, PolicyError> FilesystemPolicy::add_additional_protected_relative_path(
    std::string path) {
  if (mode != FilesystemMode::Restricted) {
    return std::unexpected(
        PolicyError::invalid_rule("protected paths require a restricted filesystem policy"));
  }
  // The stored form is the normalized one, never the caller's text.
  auto normalized = validate_protected_relative_path(std::move(path));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // The new name is in its normal form; a stored name in that form too equals it by
  // components exactly when it equals it as text.
  const bool present = std::any_of(protected_relative_paths.begin(), protected_relative_paths.end(),
                                   [&](const std::string& existing) {
                                     if (existing == *normalized) return true;
                                     return !detail::is_plain_relative(existing) &&
                                            path::paths_equal(existing, *normalized);
                                   });
  // A duplicate name is ignored and still counts as success.
  if (!present) protected_relative_paths.push_back(std::move(*normalized));
  return {};
}

FilesystemPolicy FilesystemPolicy::dangerously_allow_git_write() && {
  // Removes every stored name equal to ".git" by components, including forms added later such as
  // "./.git". Unlike the other builders, it checks no mode.
  std::erase_if(protected_relative_paths,
                [](const std::string& existing) { return path::paths_equal(existing, kGit); });
  return std::move(*this);
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::with_glob_scan_max_depth(
    std::size_t depth) && {
  if (mode != FilesystemMode::Restricted) {
    return std::unexpected(
        PolicyError::invalid_rule("glob scan depth requires a restricted filesystem policy"));
  }
  // Zero is refused, so a stored depth is always at least one.
  if (depth == 0) {
    return std::unexpected(PolicyError::invalid_rule("glob scan depth must be greater than zero"));
  }
  glob_scan_max_depth = depth;
  return std::move(*this);
}

std::expected<void, PolicyError> FilesystemPolicy::validate() const {
  // Any local setting in a non-restricted policy is an error, whatever its value.
  if (mode != FilesystemMode::Restricted &&
      (!rules.empty() || glob_scan_max_depth || !protected_relative_paths.empty())) {
    return std::unexpected(PolicyError::invalid_rule(
        "unrestricted and external filesystem policies cannot contain local settings"));
  }
  if (mode == FilesystemMode::Restricted) {
    // Repeats the checks that `add_rule` and `add_read_only_subpath` make, for rules that reached
    // `rules` by another route.
    for (const FilesystemRule& rule : rules) {
      if (is_glob(rule.target) && rule.access != AccessMode::Deny) {
        return std::unexpected(PolicyError::unsupported_glob_access(rule.access));
      }
      if (rule.access != AccessMode::Write && !rule.read_only_subpaths.empty()) {
        return std::unexpected(
            PolicyError::invalid_rule("read-only subpaths require a writable parent rule"));
      }
    }
  }
  // Protected names are only checked here, not rewritten into normal form.
  for (const std::string& protected_path : protected_relative_paths) {
    if (const char* problem = protected_path_problem(protected_path)) {
      return std::unexpected(PolicyError::invalid_protected_path(protected_path, problem));
    }
  }
  return {};
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::normalized() const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Policies that are not restricted come back as a copy, unchanged.
  if (mode != FilesystemMode::Restricted) return *this;

  std::vector<FilesystemRule> merged;
  // Maps each target key to its slot in `merged`, so merged rules keep the order in which their
  // keys first appear.
  std::unordered_map<FilesystemTargetKey, std::size_t> index_of;
  for (const FilesystemRule& rule : rules) {
    auto [slot, inserted] =
        index_of.try_emplace(FilesystemTargetKey::of(rule.target), merged.size());
    if (inserted) {
      merged.push_back(rule);
      continue;
    }
    FilesystemRule& kept = merged[slot->second];
    // The more restrictive access wins: deny over read over write.
    if (kept.access == AccessMode::Deny || rule.access == AccessMode::Deny) {
      kept.access = AccessMode::Deny;
    } else if (kept.access == AccessMode::Write && rule.access == AccessMode::Write) {
      kept.access = AccessMode::Write;
    } else {
      kept.access = AccessMode::Read;
    }
    // Missing paths are skipped only if every merged rule said Skip.
    kept.missing_path = kept.missing_path == MissingPathBehavior::Skip &&
                                rule.missing_path == MissingPathBehavior::Skip
                            ? MissingPathBehavior::Skip
                            : MissingPathBehavior::Error;
    // The subpath lists are united without duplicates, in order of first appearance.
    for (const PathSelector& subpath : rule.read_only_subpaths) {
      if (std::find(kept.read_only_subpaths.begin(), kept.read_only_subpaths.end(), subpath) ==
          kept.read_only_subpaths.end()) {
        kept.read_only_subpaths.push_back(subpath);
      }
    }
    // Once the merged access is no longer Write, the subpaths are dropped, keeping the invariant
    // `validate` checks.
    if (kept.access != AccessMode::Write) kept.read_only_subpaths.clear();
  }
  // Protected names and the scan depth carry over unchanged; only the rules are merged.
  return FilesystemPolicy{mode, std::move(merged), protected_relative_paths, glob_scan_max_depth};
}

std::expected<PathAccess, PolicyError> FilesystemPolicy::access_for_path(
    std::string_view path, const PathResolutionContext& context) const {
  // The path checks run before the mode is looked at, so even an unrestricted policy rejects a
  // relative path.
  if (path::contains_nul(path)) {
    return std::unexpected(PolicyError::path_contains_nul(std::string(path)));
  }
  if (path.empty() || path.front() != '/') {
    return std::unexpected(PolicyError::expected_absolute(std::string(path)));
  }
  if (path::contains_parent_traversal(path)) {
    return std::unexpected(PolicyError::parent_traversal(std::string(path)));
  }
  if (mode == FilesystemMode::Unrestricted) return PathAccess::ReadWrite;
  if (mode == FilesystemMode::External) return PathAccess::External;

  // The path is split once and prepared once, then reused for every selector and every pattern.
  const std::vector<path::Component> components = path::split_components(path);
  const PreparedPath prepared(path, context);
  std::optional<PathAccess> best;
  std::size_t best_specificity = 0;
  for (const FilesystemRule& rule : rules) {
    std::size_t specificity = 0;
    if (const auto* selector = std::get_if<PathSelector>(&rule.target)) {
      const auto depth = selector_depth(components, *selector, context);
      if (!depth) continue;
      specificity = *depth;
    } else {
      const auto& pattern = std::get<PathPattern>(rule.target);
      if (!pattern.matches(prepared)) continue;
      specificity = pattern.specificity();
    }

    PathAccess result = PathAccess::ReadOnly;
    switch (rule.access) {
      case AccessMode::Deny:
        // A matching deny rule ends the search at once, even when a more specific rule would allow
        // the path.
        return PathAccess::Denied;
      case AccessMode::Read:
        result = PathAccess::ReadOnly;
        break;
      case AccessMode::Write:
        result = PathAccess::ReadWrite;
        // A matching read-only subpath downgrades the result and raises the specificity to its own
        // depth. Example: a write rule on "/w" (1) with subpath "/w/docs" (2), for "/w/docs/x",
        // gives ReadOnly at specificity 2.
        for (const PathSelector& subpath : rule.read_only_subpaths) {
          const auto depth = selector_depth(components, subpath, context);
          if (!depth) continue;
          result = PathAccess::ReadOnly;
          specificity = std::max(specificity, *depth);
        }
        break;
    }

    // The most specific match wins. Example: a read rule on "/a" (1) and a write rule on "/a/b"
    // (2) give ReadWrite for "/a/b/c".
    if (!best || specificity > best_specificity) {
      best = result;
      best_specificity = specificity;
    } else if (specificity == best_specificity) {
      // Read-only wins a tie.
      if (!(*best == PathAccess::ReadWrite && result == PathAccess::ReadWrite)) {
        best = PathAccess::ReadOnly;
      }
    }
  }

  // A path no rule matches is denied.
  if (!best) return PathAccess::Denied;
  // Protected names only downgrade ReadWrite to ReadOnly; results that are already read-only are
  // left as they are.
  if (*best == PathAccess::ReadWrite) {
    for (const std::string& protected_path : protected_relative_paths) {
      if (path::contains_component_path(path, protected_path)) return PathAccess::ReadOnly;
    }
  }
  return *best;
}

}  // namespace burrowkit::policy
