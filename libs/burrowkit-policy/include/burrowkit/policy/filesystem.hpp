// The filesystem half of a sandbox policy: whether the filesystem is restricted at all
// and, when it is, which locations may be read, written or not seen, which names stay
// read-only wherever they occur (".git" by default) and how deep a backend may scan to
// expand deny globs. `access_for_path` decides one absolute path lexically.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "burrowkit/policy/access_mode.hpp"
#include "burrowkit/policy/pattern.hpp"
#include "burrowkit/policy/policy_error.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::policy {

// What a backend does with a selector rule whose path does not exist on the host; it
// plays no part in access decisions.
enum class MissingPathBehavior { Error, Skip };
enum class FilesystemMode { Restricted, Unrestricted, External };
// The answer for one path.
enum class PathAccess { ReadOnly, ReadWrite, Denied, External };

// The variant names ("Skip", "Restricted", "ReadOnly"), as messages and debug texts show them.
std::string_view debug_name(MissingPathBehavior behavior);
std::string_view debug_name(FilesystemMode mode);
std::string_view debug_name(PathAccess access);
// "error", "skip" and "restricted", "unrestricted", "external": the configuration words.
std::string_view to_string(MissingPathBehavior behavior);
std::optional<MissingPathBehavior> parse_missing_path_behavior(std::string_view text);
std::string_view to_string(FilesystemMode mode);
std::optional<FilesystemMode> parse_filesystem_mode(std::string_view text);

// A named location, or a glob (which can only deny).
using FilesystemTarget = std::variant<PathSelector, PathPattern>;

// The identity of a rule target when rules are merged: a selector by selector
// equality; a glob by its absolute flag, prefix and component texts, so /logs//*.log
// and /logs/./*.log are one target. A selector key never equals a glob key.
class FilesystemTargetKey {
 public:
  static FilesystemTargetKey of(const FilesystemTarget& target);

  std::size_t hash() const;
  friend bool operator==(const FilesystemTargetKey&, const FilesystemTargetKey&) = default;

 private:
  struct GlobKey {
    bool absolute;
    std::optional<std::string> prefix;
    std::vector<std::string> components;
    friend bool operator==(const GlobKey&, const GlobKey&) = default;
  };
  std::variant<PathSelector, GlobKey> key_;

  explicit FilesystemTargetKey(std::variant<PathSelector, GlobKey> key) : key_(std::move(key)) {}
};

// A rule is a plain record: `FilesystemPolicy::restricted` takes rules as they are,
// and `with_rule` and `validate` refuse glob rules that grant access and subpaths on
// rules that are not writable.
struct FilesystemRule {
  FilesystemTarget target;
  AccessMode access = AccessMode::Read;
  // Locations inside a writable target that stay read-only.
  std::vector<PathSelector> read_only_subpaths;
  MissingPathBehavior missing_path = MissingPathBehavior::Error;

  // No subpaths, `missing_path` Error. A glob target accepts only Deny.
  static std::expected<FilesystemRule, PolicyError> from_target(FilesystemTarget target,
                                                                AccessMode access);
  // Only a Write rule takes subpaths; an Absolute (or WorkspaceRoot) subpath of an
  // Absolute (or WorkspaceRoot) target must lie within it. Duplicates are kept.
  std::expected<FilesystemRule, PolicyError> with_read_only_subpath(PathSelector subpath) &&;
  // The same in place; a refused subpath leaves the rule as it was.
  std::expected<void, PolicyError> add_read_only_subpath(PathSelector subpath);
  FilesystemRule with_missing_path(MissingPathBehavior behavior) && {
    missing_path = behavior;
    return std::move(*this);
  }
};

// Validates and normalizes a protected name: ./node_modules/ gives node_modules.
// Fails with InvalidProtectedPath carrying `path` as passed in.
std::expected<std::string, PolicyError> validate_protected_relative_path(std::string path);

struct FilesystemPolicy {
  FilesystemMode mode = FilesystemMode::Restricted;
  std::vector<FilesystemRule> rules;
  // Normalized relative paths, never writable wherever they occur in a path; no two
  // are equal under `paths_equal`.
  std::vector<std::string> protected_relative_paths;
  // How many directory levels a backend may descend to expand deny globs; unset
  // means unbounded. Never zero.
  std::optional<std::size_t> glob_scan_max_depth;

  // The rules as given (not checked), ".git" protected, no scan depth.
  static FilesystemPolicy restricted(std::vector<FilesystemRule> rules = {});
  static FilesystemPolicy unrestricted();
  static FilesystemPolicy external();

  // Appends without de-duplication.
  std::expected<FilesystemPolicy, PolicyError> with_rule(FilesystemRule rule) &&;
  std::expected<FilesystemPolicy, PolicyError> with_additional_protected_relative_path(
      std::string path) &&;
  // The same two in place, for a caller that keeps its policy after a refusal; a
  // refusal leaves the policy as it was.
  std::expected<void, PolicyError> add_rule(FilesystemRule rule);
  std::expected<void, PolicyError> add_additional_protected_relative_path(std::string path);
  FilesystemPolicy dangerously_allow_git_write() &&;
  // `depth` must be positive; zero is refused with InvalidRule, since a backend
  // told to scan no level would leave every deny glob unexpanded.
  std::expected<FilesystemPolicy, PolicyError> with_glob_scan_max_depth(std::size_t depth) &&;

  // The first problem found, in rule order.
  std::expected<void, PolicyError> validate() const;
  // A validated copy with rules of equal target merged into the first of them.
  std::expected<FilesystemPolicy, PolicyError> normalized() const;

  // The access for one absolute path in `context`: any matching deny rule wins, then
  // the most specific matching rule (read-only on a tie), unmatched paths are denied
  // and protected names are never writable.
  std::expected<PathAccess, PolicyError> access_for_path(
      std::string_view path, const PathResolutionContext& context) const;
};

}  // namespace burrowkit::policy

template <>
struct std::hash<burrowkit::policy::FilesystemTargetKey> {
  std::size_t operator()(const burrowkit::policy::FilesystemTargetKey& key) const {
    return key.hash();
  }
};
