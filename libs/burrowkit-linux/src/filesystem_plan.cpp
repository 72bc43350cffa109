#include "burrowkit/linux_backend/filesystem_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/channel/contract.hpp"
#include "burrowkit/linux_backend/deny_glob.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/path/lexical.hpp"
#include "burrowkit/path/root_set.hpp"
#include "sandbox_areas.hpp"
#include "view_step_builder.hpp"

namespace burrowkit::linux_backend {
namespace filesystem {
namespace {

using Error = LinuxBackendError;
using LoweringError = FilesystemLoweringError;
using MetadataOp = FilesystemMetadataOperation;
using PathSet = std::set<std::string, ComponentOrder>;
using policy::PathAccess;

constexpr std::string_view kRoot = "/";

Error lowering_failed(std::string path, LoweringError cause) {
  return Error::filesystem_lowering_failed(std::move(path), std::move(cause));
}

// `path` was gone, or back, when the lowering looked again: a new look may find it
// settled.
Error changed(std::string path) {
  return lowering_failed(std::move(path), LoweringError(LoweringError::Kind::ChangedDuringSetup));
}

bool changed_while_looking(const Error& error) {
  const auto* cause = dynamic_cast<const LoweringError*>(error.source().get());
  return error.kind() == Error::Kind::FilesystemLoweringFailed && cause != nullptr &&
         cause->kind() == LoweringError::Kind::ChangedDuringSetup;
}

// Creating a directory failed because this user may not write there.
bool refused_by_host(const Error& error) {
  if (error.kind() != Error::Kind::SyntheticMountTargetFailed) return false;
  const auto* os = dynamic_cast<const base::OsError*>(error.source().get());
  const int code = os != nullptr ? os->code() : 0;
  return code == EACCES || code == EPERM || code == EROFS;
}

bool is_root(std::string_view path) { return path::paths_equal(path, kRoot); }

bool is_bind(Mount kind) { return kind == Mount::ReadOnly || kind == Mount::ReadWrite; }

bool is_mask(Mount kind) { return kind == Mount::ReadOnlyOverride || kind == Mount::Deny; }

// `path`, which lies within `from`, moved to the same place below `to`.
std::string rebase(const std::string& path, const std::string& from, const std::string& to) {
  const auto components = path::split_components(path);
  std::string moved = to;
  for (std::size_t i = path::split_components(from).size(); i < components.size(); ++i) {
    moved = join_path(moved, components[i].bytes);
  }
  return moved;
}

// Where `made`, at or below the missing name `missing`, will lie: below where the directory
// above `missing` led when it was looked at.
std::optional<std::string> located(const std::string& made, const std::string& missing,
                                   const CheckedPath* holder) {
  const auto above = parent_path(missing);
  if (holder == nullptr || !above) return std::nullopt;
  return rebase(made, *above, holder->resolved);
}

std::vector<std::string> writable_roots(const MountTable& table) {
  std::vector<std::string> roots;
  for (const auto& [path, kind] : table) {
    if (kind == Mount::ReadWrite) roots.push_back(path);
  }
  return roots;
}

// The first symbolic link on the way down to `path` that lies inside a writable root
// without being that root: something the sandbox (or anyone who can write there)
// could point elsewhere between these checks and the mounts. Only those names are looked
// at: a name above them that cannot be looked at leaves every name below it unseen too.
std::optional<std::string> first_writable_symlink(std::string_view path,
                                                  const path::RootSet& roots) {
  for (const std::string& prefix : path_prefixes(path)) {
    if (!roots.holds_strictly(prefix)) continue;
    auto info = lstat_path(prefix);
    if (!info) return std::nullopt;
    if (S_ISLNK(info->st_mode)) return prefix;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> first_missing_component(std::string_view path) {
  std::vector<std::string> prefixes = path_prefixes(path);
  // Mostly only the last name is missing: where the parent is there, so is every name
  // above it, and only the last is left to look at.
  if (prefixes.size() > 1 && lstat_path(prefixes[prefixes.size() - 2])) {
    prefixes.erase(prefixes.begin(), prefixes.end() - 1);
  }
  for (const std::string& prefix : prefixes) {
    auto info = lstat_path(prefix);
    if (info) continue;
    if (info.error() == ENOENT) return std::optional<std::string>(prefix);
    if (vanished(info.error())) return std::unexpected(changed(prefix));
    return std::unexpected(lowering_failed(
        prefix,
        LoweringError::metadata(MetadataOp::WritableSymlinkAncestor, base::OsError(info.error()))));
  }
  return std::optional<std::string>();
}

// Whether `directory` holds a git repository marker: a ".git" directory with a HEAD,
// or a ".git" file that points at one ("gitdir:").
bool has_repository_marker(const std::string& directory) {
  const std::string marker = join_path(directory, ".git");
  auto info = lstat_path(marker);
  if (!info) return false;
  if (S_ISDIR(info->st_mode)) return lstat_path(join_path(marker, "HEAD")).has_value();
  if (!S_ISREG(info->st_mode)) return false;
  // What is there now is opened without waiting: another user may have put a FIFO there
  // since, which would hold the launch until someone writes to it.
  base::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  char buffer[512];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  const std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  return start != std::string_view::npos && text.substr(start).starts_with("gitdir:");
}

// Where the view would show a host file: the path as the host names it and where it
// leads now (for a file not made yet, where the nearest directory above it that exists
// leads, with the missing names after it), since a link outside every writable area may
// lead into one. A link that leads nowhere real (a descriptor's link under /proc) adds
// nothing.
std::vector<std::string> reachable_forms(const std::string& path) {
  std::vector<std::string> forms{path::normalize_lexical_path(path)};
  std::optional<std::string> resolved;
  if (auto canonical = canonicalize(path)) {
    if (lstat_path(*canonical).has_value()) resolved = std::move(*canonical);
  } else {
    const std::vector<path::Component> names = path::split_components(forms.front());
    const std::vector<std::string> prefixes = path_prefixes(forms.front());
    for (std::size_t existing = prefixes.size(); existing-- > 1;) {
      auto above = canonicalize(prefixes[existing - 1]);
      if (!above && above.error() == ENOENT) continue;
      // Only the canonical form could say where a ".." among the missing names leads.
      const bool plain = std::all_of(
          names.begin() + static_cast<std::ptrdiff_t>(existing), names.end(),
          [](const path::Component& name) { return name.kind == path::Component::Kind::Normal; });
      if (!above || !plain) break;
      resolved = std::move(*above);
      for (std::size_t i = existing; i < names.size(); ++i) {
        resolved = join_path(*resolved, names[i].bytes);
      }
      break;
    }
  }
  if (resolved && !path::paths_equal(*resolved, forms.front())) {
    forms.push_back(std::move(*resolved));
  }
  return forms;
}

// How a host file reached with `access` is kept: a lock file is hidden wherever it shows,
// any other file only made read-only where it would be writable.
std::optional<Mount> trusted_file_mount(PathAccess access, bool hidden) {
  switch (access) {
    case PathAccess::ReadWrite:
      return hidden ? Mount::Deny : Mount::ReadOnlyOverride;
    case PathAccess::ReadOnly:
      if (hidden) return Mount::Deny;
      return std::nullopt;
    case PathAccess::Denied:
    case PathAccess::External:
      return std::nullopt;
  }
  return std::nullopt;
}

// A deny-glob match, placed once every rule is in the table: where it can be masked
// depends on the writable areas.
struct GlobMatch {
  std::string pattern;
  std::string path;
};

class Lowering {
 public:
  // `context` is needed only by the restricted lowering.
  Lowering(const LoweringInput& input, const compose::EffectivePathContext* context)
      : input_(input), context_(context) {}

  std::expected<FilesystemPlan, Error> restricted(const compose::EffectiveFilesystemPolicy& policy);
  std::expected<FilesystemPlan, Error> unrestricted();

 private:
  std::expected<PathAccess, Error> access(const std::string& path) const {
    auto answer = input_.request.filesystem_access_for_path(input_.backend, path);
    if (!answer) return std::unexpected(Error::contract(std::move(answer.error())));
    return *answer;
  }

  std::expected<void, Error> collect_rules(const policy::FilesystemPolicy& policy,
                                           std::optional<std::size_t> depth);
  std::expected<void, Error> collect_selector_path(const policy::FilesystemRule& rule,
                                                   const std::string& path);
  std::expected<void, Error> add_read_only_path(const std::string& path);
  std::expected<void, Error> place_glob_matches();
  std::vector<std::string> workspace_areas() const;
  std::optional<std::string> planted_link(const std::string& path,
                                          const std::vector<std::string>& areas) const;
  std::expected<void, Error> keep_host_trusted_files();
  std::expected<bool, Error> keep_host_trusted_file(const HostTrustedFile& file, bool may_create);
  std::expected<void, Error> reject_unsafe_bind_symlinks() const;
  std::expected<void, Error> reject_workspace_symlinks() const;
  void pin_writable_ancestors();
  void pin_ancestors_of(const std::string& path);
  std::expected<void, Error> apply_protected_paths();
  std::expected<void, Error> reject_reserved_runtime_paths() const;
  // No mask may pass through a link where a sandbox may write.
  std::expected<void, Error> reject_mask_symlinks(const path::RootSet& roots) const;
  std::expected<void, Error> materialize_missing_masks(const std::vector<std::string>& roots,
                                                       const SetupLock& lock);
  void prune_redundant_denied_descendants();
  // The table entry closest above `path`, if any.
  const std::pair<const std::string, Mount>* nearest_ancestor(const std::string& path) const;
  bool is_redundant_bind(const std::string& path, Mount kind) const;
  // A directory bound only to pin it may be gone: nothing is left to pin then.
  // `late`: made from inside the sandbox (a view step) rather than by Bubblewrap.
  std::expected<void, Error> add_bind(const std::string& path, bool writable, bool only_pinned,
                                      bool late);
  std::expected<void, Error> add_mask(const std::string& path, Mount kind,
                                      const path::RootSet& roots,
                                      const std::vector<std::string>& sorted, bool late);
  std::expected<void, Error> add_late_mask(const std::string& path, Mount kind,
                                           const std::vector<std::string>& sorted);
  // The directories inside a directory mask below which `sorted` mounts something, parents
  // first; `files`, when given, gets the entries below it that are no directories.
  std::expected<std::vector<std::string>, Error> descendant_mount_directories(
      const std::string& directory, const std::vector<std::string>& sorted,
      std::vector<std::string>* files = nullptr) const;
  // `holder`, when given: the directory above `missing` as looked at, for where each
  // directory made will lie.
  void append_missing_mount_parent_dirs(const std::string& path, const std::string& missing,
                                        bool late, const CheckedPath* holder = nullptr);
  // Whether `path` is mounted from inside the sandbox: a bind shows it where a sandbox may
  // write or it is a writable bind a bind shows, only a deny-glob walk or a pin put it in
  // the view, or it lies below a directory mask that is.
  bool is_late(const std::string& path) const;
  // The directory that holds `missing`, the first missing name of the mask `mask`, opened
  // as looked at now, for what is made in it.
  std::expected<CheckedPath, Error> open_mask_holder(const std::string& mask,
                                                     const std::string& missing) const;
  std::expected<void, Error> add_empty_mask_file(const std::string& path, const char* perms);
  std::expected<void, Error> register_created_paths(const SetupLock& lock);
  // With `lock` held: shares the registered targets (another launch's placeholders) in an
  // unbroken chain above `path`, up to the first of `ours`, outermost first, so that they
  // go only after this launch's own below them and once every launch using them has
  // ended.
  std::expected<void, Error> share_targets_above(const std::string& path, const SetupLock& lock,
                                                 const PathSet& ours);
  std::expected<void, Error> append_private_runtime();

  // Every table insertion but a deny-glob match's goes through here: a path some other
  // rule names is masked even once it is gone.
  void insert(const std::string& path, Mount kind) {
    glob_only_.erase(path);
    insert_mount(table_, path, kind);
  }
  // Whether `path` is only a deny-glob match or a pinned directory, which are left out
  // once gone.
  bool may_vanish(const std::string& path) const {
    return glob_only_.contains(path) || (pinned_.contains(path) && !table_.contains(path));
  }
  void insert_glob_mask(const std::string& path) {
    if (!table_.contains(path)) glob_only_.insert(path);
    insert_mount(table_, path, Mount::Deny);
  }

  void emit(std::initializer_list<std::string_view> arguments) {
    for (std::string_view argument : arguments) plan_.arguments.emplace_back(argument);
  }
  // A tmpfs of `bytes` at `path` with the mode `perms` (Bubblewrap's 0755 when empty).
  void emit_tmpfs(std::string_view perms, std::uint64_t bytes, std::string_view path) {
    if (!perms.empty()) emit({"--perms", perms});
    emit({"--size", std::to_string(bytes), "--tmpfs", path});
  }
  void emit_descriptor(const char* option, base::UniqueFd fd, std::string_view path) {
    emit({option, std::to_string(fd.get()), path});
    plan_.descriptors.push_back(std::move(fd));
  }

  const LoweringInput& input_;
  const compose::EffectivePathContext* context_;
  MountTable table_;
  std::vector<GlobMatch> glob_matches_;
  // Masks that only deny-glob matches asked for. The walk saw them at one moment of a
  // live tree: one that is gone by the time it is masked is left out, as a file made
  // after the walk is, rather than made again on the host (which a build that makes the
  // name next would trip over).
  PathSet glob_only_;
  PathSet protected_relative_;
  PathSet protected_paths_;
  PathSet created_directories_;
  // Directories inside a writable area that lie above a read-only, denied or protected
  // path: each is bound onto itself, so that it is a mount point the command cannot
  // rename or remove (EBUSY) to carry the protected path away and free its name.
  PathSet pinned_;
  // What Bubblewrap or a view step will create on the host to hold masks, in creation
  // order.
  struct CreatedPath {
    std::string path;
    MountTargetKind kind;
    // Where it lies, the host's links resolved as looked at here, when known.
    std::optional<std::string> location;
  };
  std::vector<CreatedPath> created_paths_;
  // The writable roots and where a sandbox may write, once the rules are in the table
  // (nothing the lowering adds later is writable).
  std::vector<std::string> writable_roots_;
  path::RootSet writable_lookup_;
  // Where a sandbox may write, set with `writable_roots_`, and the mounts that land there.
  ViewStepBuilder steps_;
  // Targets above this launch's own that it shares.
  PathSet shared_above_;
  // Whether view steps can be made here, once asked.
  mutable std::optional<bool> step_calls_;
  FilesystemPlan plan_;
};

std::expected<void, Error> Lowering::collect_selector_path(const policy::FilesystemRule& rule,
                                                           const std::string& path) {
  auto answer = access(path);
  if (!answer) return std::unexpected(answer.error());
  Mount kind = Mount::ReadOnly;
  switch (*answer) {
    case PathAccess::Denied:
      kind = Mount::Deny;
      break;
    case PathAccess::External:
      return std::unexpected(
          Error::unsupported_capability(backend::BackendCapability::FilesystemExternal));
    case PathAccess::ReadOnly:
      kind = Mount::ReadOnly;
      break;
    case PathAccess::ReadWrite:
      kind = Mount::ReadWrite;
      break;
  }
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        lowering_failed(path, LoweringError(LoweringError::Kind::InvalidMountTarget)));
  }
  auto info = lstat_path(path);
  if (info) {
    insert(path, kind);
  } else if (rule.missing_path == policy::MissingPathBehavior::Error || info.error() != ENOENT) {
    return std::unexpected(lowering_failed(
        path, LoweringError::metadata(MetadataOp::Scope, base::OsError(info.error()))));
  }
  if (kind == Mount::Deny) {
    // Hide where a link leads as well as the link.
    if (auto canonical = canonicalize(path); canonical && !path::paths_equal(*canonical, path)) {
      insert(*canonical, Mount::Deny);
    }
  }
  for (const policy::PathSelector& subpath : rule.read_only_subpaths) {
    for (const std::string& candidate : context_->resolve(subpath)) {
      if (!path::is_within(candidate, path)) continue;
      if (auto added = add_read_only_path(candidate); !added) return added;
    }
  }
  return {};
}

std::expected<void, Error> Lowering::collect_rules(const policy::FilesystemPolicy& policy,
                                                   std::optional<std::size_t> depth) {
  for (const std::string& relative : policy.protected_relative_paths) {
    protected_relative_.insert(relative);
  }
  for (const policy::FilesystemRule& rule : policy.rules) {
    if (const auto* selector = std::get_if<policy::PathSelector>(&rule.target)) {
      for (const std::string& path : context_->resolve(*selector)) {
        if (auto collected = collect_selector_path(rule, path); !collected) return collected;
      }
      continue;
    }
    const auto& pattern = std::get<policy::PathPattern>(rule.target);
    auto matches = glob::expand(pattern, *context_, depth);
    if (!matches) return std::unexpected(std::move(matches.error()));
    for (const auto& [path, matched] : *matches) {
      if (matched) {
        auto answer = access(path);
        if (!answer) return std::unexpected(answer.error());
        if (*answer != PathAccess::Denied) {
          return std::unexpected(
              Error::policy_lowering_mismatch(path, PolicyLoweringExpectation::DenyGlobMatch));
        }
      }
      glob_matches_.push_back({pattern.pattern(), path});
    }
  }
  return {};
}

std::vector<std::string> Lowering::workspace_areas() const {
  std::vector<std::string> areas = context_->context().workspace_roots();
  if (const auto& base = context_->context().current_directory(); base && !is_root(*base)) {
    areas.push_back(*base);
  }
  // Where another sandbox of the process may write, a link may be left for this one. A
  // sandbox that may write "/" may change every file the host may: no view is kept from
  // that one.
  for (const std::string& place : input_.sandbox_writable_places) {
    if (!is_root(place)) areas.push_back(place);
  }
  return areas;
}

// The first symbolic link on the way to `path`, the path itself included, that lies
// inside one of `areas` (the workspaces and writable roots) without being it: one a
// command may have planted for a later launch, which no mount may pass through.
std::optional<std::string> Lowering::planted_link(const std::string& path,
                                                  const std::vector<std::string>& areas) const {
  for (const std::string& prefix : path_prefixes(path)) {
    if (!inside_any(prefix, areas)) continue;
    auto info = lstat_path(prefix);
    if (!info) return std::nullopt;
    if (S_ISLNK(info->st_mode)) return prefix;
  }
  return std::nullopt;
}

// A match the walk reached through a link in a workspace (a virtual environment's
// "lib64 -> lib") is hidden where it lives: at its canonical path, which the walk
// recorded too, and under every name a bind gives that path in the view. The link
// itself is left as it is, so inside the view it still leads to the masked file. A
// place that cannot be masked without hiding what the policy grants (the root, a
// workspace, a bound directory) fails the launch as the link would.
std::expected<void, Error> Lowering::place_glob_matches() {
  if (glob_matches_.empty()) return {};
  std::vector<std::string> areas = workspace_areas();
  for (std::string& root : writable_roots(table_)) areas.push_back(std::move(root));
  std::vector<std::optional<std::string>> links;
  links.reserve(glob_matches_.size());
  for (const GlobMatch& match : glob_matches_) links.push_back(planted_link(match.path, areas));
  // What the rules grant, before any match is masked. Binds whose host path passes
  // through a link show their canonical source elsewhere. Every entry is canonicalized,
  // so only when a match was reached through a link.
  std::vector<std::string> granted;
  std::vector<std::pair<std::string, std::string>> moved_binds;
  if (std::any_of(links.begin(), links.end(), [](const auto& link) { return link.has_value(); })) {
    for (const auto& [path, kind] : table_) {
      if (kind == Mount::Deny) continue;
      granted.push_back(path);
      auto canonical = canonicalize(path);
      if (canonical && !path::paths_equal(*canonical, path))
        moved_binds.emplace_back(path, *canonical);
    }
  }
  for (std::size_t i = 0; i < glob_matches_.size(); ++i) {
    const GlobMatch& match = glob_matches_[i];
    const std::optional<std::string>& link = links[i];
    if (!link) {
      insert_glob_mask(match.path);
      continue;
    }
    auto canonical = canonicalize(match.path);
    if (!canonical) {
      if (vanished(canonical.error())) continue;
      return std::unexpected(
          Error::glob_scan_failed(match.pattern, match.path, base::OsError(canonical.error())));
    }
    std::vector<std::string> names{*canonical};
    for (const auto& [bound, source] : moved_binds) {
      if (path::is_within(*canonical, source)) names.push_back(rebase(*canonical, source, bound));
    }
    for (const std::string& name : names) {
      const bool hides_a_grant =
          is_root(name) || std::any_of(granted.begin(), granted.end(), [&](const auto& path) {
            return path::is_within(path, name);
          });
      if (hides_a_grant) {
        return std::unexpected(lowering_failed(match.path, LoweringError::writable_symlink(*link)));
      }
    }
    for (const std::string& name : names) insert_glob_mask(name);
  }
  return {};
}

std::expected<void, Error> Lowering::add_read_only_path(const std::string& path) {
  auto answer = access(path);
  if (!answer) return std::unexpected(answer.error());
  switch (*answer) {
    case PathAccess::ReadOnly:
      insert(path, Mount::ReadOnlyOverride);
      break;
    case PathAccess::Denied:
      insert(path, Mount::Deny);
      break;
    case PathAccess::ReadWrite:
      break;
    case PathAccess::External:
      return std::unexpected(
          Error::unsupported_capability(backend::BackendCapability::FilesystemExternal));
  }
  return {};
}

std::expected<void, Error> Lowering::keep_host_trusted_files() {
  for (const HostTrustedFile& file : input_.trusted_files) {
    if (file.path.empty() || file.path.front() != '/' || path::contains_nul(file.path)) continue;
    auto kept = keep_host_trusted_file(file, static_cast<bool>(file.create));
    if (!kept) return std::unexpected(kept.error());
    // Made now: look again, so that the real file is what the view keeps. Its owner makes
    // it by name: never through a link a sandbox could have left on the way.
    if (!*kept) {
      if (auto link = planted_link(file.path, steps_.areas().named())) {
        return std::unexpected(
            lowering_failed(file.path, LoweringError::writable_symlink(std::move(*link))));
      }
      if (auto made = file.create(); !made) {
        return std::unexpected(
            lowering_failed(file.path, LoweringError::host_file_unavailable(made.error())));
      }
      if (auto again = keep_host_trusted_file(file, false); !again) {
        return std::unexpected(again.error());
      }
    }
  }
  return {};
}

// False, with the table untouched, when the file is missing where the command could
// create it and `may_create` asks that the host make it first.
std::expected<bool, Error> Lowering::keep_host_trusted_file(const HostTrustedFile& file,
                                                            bool may_create) {
  std::vector<std::pair<std::string, Mount>> kept;
  for (std::string& form : reachable_forms(file.path)) {
    // The view's /proc and /dev are its own: no host file shows there.
    if (path::is_within(form, "/proc") || path::is_within(form, "/dev")) continue;
    if (file.directory) {
      // Keeping the directory would take the area's write away; leaving it would let the
      // command change the host's code.
      for (const auto& [path, kind] : table_) {
        if (kind == Mount::ReadWrite && path::is_within(path, form)) {
          return std::unexpected(
              lowering_failed(path, LoweringError::host_directory_writable(form)));
        }
      }
    }
    auto answer = access(form);
    if (!answer) return std::unexpected(answer.error());
    const std::optional<Mount> kind = trusted_file_mount(*answer, file.hidden);
    if (!kind) continue;
    if (auto info = lstat_path(form); !info) {
      if (info.error() != ENOENT) continue;
      if (may_create && *answer == PathAccess::ReadWrite) return false;
      // Nothing to keep where the host's code is gone.
      if (file.directory) continue;
      // Nor, once no owner makes it, below a directory that does not exist: masking that
      // would make directories on the host for a file nobody may ever make.
      const auto parent = parent_path(form);
      if (!parent || !stat_path(*parent).has_value()) continue;
    }
    kept.emplace_back(std::move(form), *kind);
  }
  for (const auto& [form, kind] : kept) insert(form, kind);
  return true;
}

std::expected<void, Error> Lowering::reject_unsafe_bind_symlinks() const {
  const path::RootSet roots(writable_roots(table_));
  if (roots.contains(kRoot)) return {};
  // The directories above many binds (a workspace above a thousand writable directories)
  // are looked at once.
  std::set<std::string, std::less<>> no_link;
  for (const auto& [path, kind] : table_) {
    if (!is_bind(kind)) continue;
    if (kind != Mount::ReadWrite && !roots.holds(path)) continue;
    for (std::string& prefix : path_prefixes(path)) {
      if (no_link.contains(prefix)) continue;
      auto info = lstat_path(prefix);
      if (!info) break;
      if (S_ISLNK(info->st_mode)) {
        return std::unexpected(
            lowering_failed(path, LoweringError::writable_symlink_mount(prefix)));
      }
      no_link.insert(std::move(prefix));
    }
  }
  return {};
}

// A command that could write a workspace may have left links there for a later launch,
// whatever this launch may do: no bind, mask or protected path may pass through a link
// below a workspace root (or below the workspace the host named), nor below a place
// another sandbox of the process may write. A bind follows its last component too; a
// mask does not (a denied link gets no mount, its target is denied by its canonical
// path).
std::expected<void, Error> Lowering::reject_workspace_symlinks() const {
  const path::RootSet areas(workspace_areas());
  for (const auto& [path, kind] : table_) {
    if (!areas.holds_strictly(path)) continue;
    const std::vector<std::string> prefixes = path_prefixes(path);
    const std::size_t checked = is_bind(kind) ? prefixes.size() : prefixes.size() - 1;
    for (std::size_t i = 0; i < checked; ++i) {
      const std::string& prefix = prefixes[i];
      if (!areas.holds_strictly(prefix)) continue;
      auto info = lstat_path(prefix);
      if (!info) break;
      if (!S_ISLNK(info->st_mode)) continue;
      return std::unexpected(
          lowering_failed(path, is_bind(kind) ? LoweringError::writable_symlink_mount(prefix)
                                              : LoweringError::writable_symlink(prefix)));
    }
  }
  return {};
}

// Pins the existing directories between `path` and the mount of the writable area that
// holds it. A writable bind that the view would leave out as redundant is such a
// directory too, and the walk goes on above it.
void Lowering::pin_ancestors_of(const std::string& path) {
  std::vector<std::string> between;
  for (auto above = parent_path(path); above; above = parent_path(*above)) {
    const auto entry = table_.find(*above);
    if (entry == table_.end()) {
      between.push_back(*above);
      continue;
    }
    if (entry->second != Mount::ReadWrite) return;  // a read-only area holds it
    for (const std::string& directory : between) {
      auto info = lstat_path(directory);
      if (info && S_ISDIR(info->st_mode)) pinned_.insert(directory);
    }
    if (!is_redundant_bind(entry->first, Mount::ReadWrite)) return;
    pinned_.insert(entry->first);
    between.clear();
  }
}

void Lowering::pin_writable_ancestors() {
  for (const auto& [path, kind] : table_) {
    if (kind != Mount::ReadWrite && !is_root(path)) pin_ancestors_of(path);
  }
  for (const std::string& path : protected_paths_) pin_ancestors_of(path);
}

std::expected<void, Error> Lowering::apply_protected_paths() {
  // What each directory above the roots held when looked at: many roots share them.
  std::map<std::string, bool, std::less<>> markers;
  for (const std::string& root : writable_roots(table_)) {
    const path::RootSet only_root({root});
    for (const std::string& relative : protected_relative_) {
      const std::string candidate = join_path(root, relative);
      if (auto link = first_writable_symlink(candidate, only_root)) {
        return std::unexpected(
            lowering_failed(candidate, LoweringError::writable_symlink(std::move(*link))));
      }
      if (relative == ".git") {
        auto info = lstat_path(candidate);
        if (!info && info.error() == ENOENT) {
          // Inside an enclosing checkout a read-only ".git" here would make git treat
          // this directory as a repository of its own; the monitor keeps it from being
          // created instead.
          const std::string start = canonicalize(root).value_or(root);
          bool enclosed = false;
          for (auto ancestor = parent_path(start); ancestor && !enclosed;
               ancestor = parent_path(*ancestor)) {
            const auto [known, inserted] = markers.try_emplace(*ancestor, false);
            if (inserted) known->second = has_repository_marker(*ancestor);
            enclosed = known->second;
          }
          if (enclosed) {
            protected_paths_.insert(candidate);
            continue;
          }
        }
      }
      if (auto added = add_read_only_path(candidate); !added) return added;
    }
  }
  return {};
}

std::expected<void, Error> Lowering::reject_reserved_runtime_paths() const {
  for (const auto& [path, kind] : table_) {
    if (is_root(path)) continue;
    if (path::is_within(path, "/proc") || path::is_within(path, channel::kRuntimeDirectory) ||
        path::is_within(channel::kRuntimeDirectory, path) ||
        path::is_within(path, input_.state_root)) {
      return std::unexpected(
          lowering_failed(path, LoweringError(LoweringError::Kind::ReservedRuntimePath)));
    }
  }
  return {};
}

std::expected<void, Error> Lowering::reject_mask_symlinks(const path::RootSet& roots) const {
  for (const auto& [path, kind] : table_) {
    if (!is_mask(kind)) continue;
    if (auto link = first_writable_symlink(path, roots)) {
      return std::unexpected(
          lowering_failed(path, LoweringError::writable_symlink(std::move(*link))));
    }
  }
  return {};
}

std::expected<void, Error> Lowering::materialize_missing_masks(
    const std::vector<std::string>& roots, const SetupLock& held) {
  const SetupLock* lock = &held;
  const path::RootSet writable(roots);

  std::vector<std::pair<std::string, Mount>> missing;
  std::vector<std::string> gone;
  for (const auto& [path, kind] : table_) {
    if (!is_mask(kind)) continue;
    auto info = lstat_path(path);
    if (!info) {
      if (vanished(info.error()) && glob_only_.contains(path)) {
        gone.push_back(path);
        continue;
      }
      if (info.error() != ENOENT) {
        if (vanished(info.error())) return std::unexpected(changed(path));
        return std::unexpected(lowering_failed(
            path, LoweringError::metadata(MetadataOp::Mask, base::OsError(info.error()))));
      }
      missing.emplace_back(path, kind);
      continue;
    }
    auto joined = SyntheticMountTarget::join(path, *lock);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (!*joined) continue;
    // Another sandbox's launch made this file and the directories above it; share
    // those too, so they stay until the last of us ends, and go after the file.
    if ((*joined)->kind() == MountTargetKind::CreatedFile) {
      if (auto shared = share_targets_above(path, *lock, {}); !shared) return shared;
    }
    plan_.mount_targets.push_back(std::move(**joined));
  }
  for (const std::string& path : gone) table_.erase(path);

  for (const auto& [path, kind] : missing) {
    auto first = first_missing_component(path);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) continue;
    const std::string& component = **first;
    if (!writable.holds(component)) {
      // Nothing can be created outside a writable area, so no mask is needed.
      table_.erase(path);
      continue;
    }
    if (component.empty() || component.front() != '/') {
      return std::unexpected(
          lowering_failed(component, LoweringError(LoweringError::Kind::InvalidMountTarget)));
    }
    if (!path::paths_equal(component, path)) continue;  // masked by "--dir" and a file
    table_.erase(path);
    // The directory is made in its parent as looked at here, not where a link put there
    // since would lead.
    auto parent = open_mask_holder(path, path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto target = SyntheticMountTarget::create(path, *lock, parent->fd.get());
    if (!target && refused_by_host(target.error())) {
      // The command runs as this user with no more rights on the host than we have:
      // what the host refuses us, it refuses the command too, so no mask is needed.
      continue;
    }
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto joined = share_targets_above(path, *lock, {}); !joined) return joined;
    insert(target->path(), kind);
    plan_.mount_targets.push_back(std::move(*target));
  }
  prune_redundant_denied_descendants();
  return {};
}

// A deny inside another is covered by the outer mask, unless a bind between the two
// puts the host's files back over that mask: then it must stay.
void Lowering::prune_redundant_denied_descendants() {
  std::vector<std::string> covered;
  for (const auto& [path, kind] : table_) {
    if (kind != Mount::Deny) continue;
    const auto* nearest = nearest_ancestor(path);
    if (nearest != nullptr && nearest->second == Mount::Deny) covered.push_back(path);
  }
  for (const std::string& path : covered) table_.erase(path);
}

const std::pair<const std::string, Mount>* Lowering::nearest_ancestor(
    const std::string& path) const {
  for (auto above = parent_path(path); above; above = parent_path(*above)) {
    if (const auto entry = table_.find(*above); entry != table_.end()) return &*entry;
  }
  return nullptr;
}

bool Lowering::is_redundant_bind(const std::string& path, Mount kind) const {
  if (kind == Mount::Deny) return false;
  const auto* nearest = nearest_ancestor(path);
  if (nearest == nullptr) return false;
  switch (nearest->second) {
    case Mount::Deny:
      return false;
    case Mount::ReadWrite:
      return kind == Mount::ReadWrite;
    case Mount::ReadOnly:
    case Mount::ReadOnlyOverride:
      return kind == Mount::ReadOnly || kind == Mount::ReadOnlyOverride;
  }
  return false;
}

// A bind's source is opened here once, no link followed where a sandbox may write, and
// Bubblewrap gets its descriptor: no name of it is resolved again.
std::expected<void, Error> Lowering::add_bind(const std::string& path, bool writable,
                                              bool only_pinned, bool late) {
  // A writable bind, or one inside a writable area, crosses no link at all (the check
  // before refused any): none is followed now either, wherever a sandbox may write.
  const bool linkless =
      !writable_lookup_.contains(kRoot) && (writable || writable_lookup_.holds(path));
  auto source =
      linkless ? open_checked(path, {std::string(kRoot)}, true) : steps_.areas().open(path, true);
  if (!source) {
    const CheckedPathError& failure = source.error();
    if (only_pinned && vanished(failure.error)) return {};
    if (!failure.link.empty()) {
      return std::unexpected(
          lowering_failed(path, LoweringError::writable_symlink_mount(failure.link)));
    }
    if (vanished(failure.error)) return std::unexpected(changed(path));
    return std::unexpected(
        lowering_failed(path, LoweringError::open_source(base::OsError(failure.error))));
  }
  if (late) {
    steps_.bind(path, *source, writable, only_pinned);
    return {};
  }
  if (path::contains_nul(path)) {
    return std::unexpected(
        lowering_failed(path, LoweringError(LoweringError::Kind::SourceContainsNul)));
  }
  emit_descriptor(writable ? "--bind-fd" : "--ro-bind-fd", std::move(source->fd), path);
  return {};
}

std::expected<std::vector<std::string>, Error> Lowering::descendant_mount_directories(
    const std::string& directory, const std::vector<std::string>& sorted,
    std::vector<std::string>* files) const {
  PathSet found;
  for (const std::string& entry : sorted) {
    if (path::paths_equal(entry, directory) || !path::is_within(entry, directory)) continue;
    auto info = stat_path(entry);
    if (!info) {
      if (vanished(info.error()) && may_vanish(entry)) continue;
      if (vanished(info.error())) return std::unexpected(changed(entry));
      return std::unexpected(lowering_failed(
          entry,
          LoweringError::metadata(MetadataOp::DescendantMount, base::OsError(info.error()))));
    }
    if (files != nullptr && !S_ISDIR(info->st_mode)) files->push_back(entry);
    std::optional<std::string> current =
        S_ISDIR(info->st_mode) ? std::optional<std::string>(entry) : parent_path(entry);
    if (!current) current = directory;
    while (current && !path::paths_equal(*current, directory) &&
           path::is_within(*current, directory)) {
      found.insert(*current);
      current = parent_path(*current);
    }
  }
  std::vector<std::string> ordered(found.begin(), found.end());
  std::stable_sort(ordered.begin(), ordered.end(), emission_before);
  return ordered;
}

void Lowering::append_missing_mount_parent_dirs(const std::string& path, const std::string& missing,
                                                bool late, const CheckedPath* holder) {
  const auto parent = parent_path(path);
  if (!parent || !path::is_within(*parent, missing)) return;
  const auto make = [&](const std::string& directory) {
    if (!created_directories_.insert(directory).second) return;
    if (!late) emit({"--dir", directory});
    created_paths_.push_back(
        {directory, MountTargetKind::CreatedDirectory, located(directory, missing, holder)});
  };
  std::string current = missing;
  make(current);
  const std::size_t skip = path::split_components(missing).size();
  const auto components = path::split_components(*parent);
  for (std::size_t i = skip; i < components.size(); ++i) {
    current = join_path(current, components[i].bytes);
    make(current);
  }
}

std::expected<void, Error> Lowering::add_empty_mask_file(const std::string& path,
                                                         const char* perms) {
  base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        lowering_failed(path, LoweringError::empty_mask_source(base::OsError(errno))));
  emit({"--perms", perms});
  emit_descriptor("--ro-bind-data", std::move(fd), path);
  return {};
}

std::expected<void, Error> Lowering::add_mask(const std::string& path, Mount kind,
                                              const path::RootSet& roots,
                                              const std::vector<std::string>& sorted, bool late) {
  if (is_root(path)) {
    return std::unexpected(
        lowering_failed("/", LoweringError(LoweringError::Kind::RootCannotBeMasked)));
  }
  if (auto link = first_writable_symlink(path, roots)) {
    return std::unexpected(
        lowering_failed(path, LoweringError::writable_symlink(std::move(*link))));
  }
  if (late) return add_late_mask(path, kind, sorted);
  auto info = lstat_path(path);
  if (info) {
    if (kind == Mount::ReadOnlyOverride) return add_bind(path, false, false, false);
    if (S_ISLNK(info->st_mode)) return {};
    if (!S_ISDIR(info->st_mode)) {
      if (auto masked = add_empty_mask_file(path, "000"); !masked) {
        return std::unexpected(std::move(masked.error()));
      }
      return {};
    }
    auto below = descendant_mount_directories(path, sorted);
    if (!below) return std::unexpected(std::move(below.error()));
    emit_tmpfs(below->empty() ? "000" : "111", kMountPointTmpfsBytes, path);
    for (const std::string& directory : *below) emit({"--dir", directory});
    emit({"--remount-ro", path});
    return {};
  }
  if (vanished(info.error()) && may_vanish(path)) return {};
  if (info.error() != ENOENT) {
    return std::unexpected(lowering_failed(
        path, LoweringError::metadata(MetadataOp::Mask, base::OsError(info.error()))));
  }
  auto first = first_missing_component(path);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(changed(path));
  append_missing_mount_parent_dirs(path, **first, false);
  // Bubblewrap makes the file inside the writable bind, on the host.
  created_paths_.push_back({path, MountTargetKind::CreatedFile, std::nullopt});
  if (auto masked = add_empty_mask_file(path, kind == Mount::ReadOnlyOverride ? "0500" : "000");
      !masked) {
    return std::unexpected(std::move(masked.error()));
  }
  return {};
}

// The mask as a view step: what is there is looked at once, through a descriptor, and
// the step checks that its mount lands on that very object.
std::expected<void, Error> Lowering::add_late_mask(const std::string& path, Mount kind,
                                                   const std::vector<std::string>& sorted) {
  auto object = steps_.areas().open(path, false);
  if (object) {
    const struct stat& info = object->info;
    if (kind == Mount::ReadOnlyOverride) {
      // Reached without any link: it is what the bind would open once more.
      if (!S_ISLNK(info.st_mode) && path::paths_equal(object->resolved, path)) {
        steps_.bind(path, *object, false, false);
        return {};
      }
      return add_bind(path, false, false, true);
    }
    if (S_ISLNK(info.st_mode)) return {};
    if (!S_ISDIR(info.st_mode)) {
      steps_.mask_file(path, info, may_vanish(path));
      return {};
    }
    std::vector<std::string> files;
    auto below = descendant_mount_directories(path, sorted, &files);
    if (!below) return std::unexpected(std::move(below.error()));
    steps_.mask_directory(path, info, may_vanish(path), *below, files);
    return {};
  }
  const CheckedPathError& failure = object.error();
  if (!failure.link.empty()) {
    return std::unexpected(lowering_failed(path, LoweringError::writable_symlink(failure.link)));
  }
  if (vanished(failure.error) && may_vanish(path)) return {};
  if (failure.error != ENOENT) {
    if (vanished(failure.error)) return std::unexpected(changed(path));
    return std::unexpected(lowering_failed(
        path, LoweringError::metadata(MetadataOp::Mask, base::OsError(failure.error))));
  }
  auto first = first_missing_component(path);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(changed(path));
  // The step makes the missing directories and the file, below the directory looked at
  // here.
  const std::string& missing = **first;
  auto anchor = open_mask_holder(path, missing);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  // Nothing can be made where the host's mount is read-only, by the command either.
  // Unknown counts as writable: a rule's mask is never left out on a guess.
  if (on_read_only_mount(anchor->fd.get()).value_or(false)) return {};
  // Where each will lie is where the directory looked at here leads, never where a link
  // put on the way since would.
  append_missing_mount_parent_dirs(path, missing, true, &*anchor);
  created_paths_.push_back({path, MountTargetKind::CreatedFile, located(path, missing, &*anchor)});
  steps_.mask_missing_file(path, missing, anchor->info, kind == Mount::ReadOnlyOverride);
  return {};
}

std::expected<CheckedPath, Error> Lowering::open_mask_holder(const std::string& mask,
                                                             const std::string& missing) const {
  const auto holder = parent_path(missing);
  auto opened = holder ? steps_.areas().open(*holder, true)
                       : std::expected<CheckedPath, CheckedPathError>(
                             std::unexpected(CheckedPathError{ENOENT, {}}));
  if (opened) return std::move(*opened);
  if (!opened.error().link.empty()) {
    return std::unexpected(
        lowering_failed(mask, LoweringError::writable_symlink(opened.error().link)));
  }
  if (vanished(opened.error().error)) return std::unexpected(changed(mask));
  return std::unexpected(lowering_failed(
      mask, LoweringError::metadata(MetadataOp::Mask, base::OsError(opened.error().error))));
}

bool Lowering::is_late(const std::string& path) const {
  if (may_vanish(path)) return true;
  // Bubblewrap would walk the names of a bound host directory a sandbox may write; where no
  // bind shows the path, its parents are Bubblewrap's own directories.
  bool shown = false;
  for (auto above = parent_path(path); above; above = parent_path(*above)) {
    // A directory mask made later would hide what Bubblewrap mounted below it; a bind made
    // later takes what is mounted below it along.
    if (steps_.masks_directory(*above)) return true;
    if (shown) continue;
    if (pinned_.contains(*above)) {
      shown = true;
    } else if (const auto entry = table_.find(*above); entry != table_.end()) {
      if (entry->second == Mount::Deny) return false;
      shown = true;
    }
  }
  if (!shown) return false;
  if (steps_.areas().hold(path)) return true;
  // A writable bind that a bind of the host already shows is taken from the view as well:
  // Bubblewrap reads its whole mount table again after every bind it makes, so a thousand
  // writable directories cost it a million lines, where a step costs a few calls. No link
  // lies on its way (refused above unless "/" itself is writable), so the view shows there
  // the very object the host names, and the step checks that it does.
  const auto entry = table_.find(path);
  if (entry == table_.end() || entry->second != Mount::ReadWrite ||
      writable_lookup_.contains(kRoot)) {
    return false;
  }
  // Only where the kernel and the host's filter let steps be made: a view that needs none
  // otherwise still launches there, its writable directories bound by Bubblewrap.
  if (!step_calls_) step_calls_ = check_view_step_calls().has_value();
  return *step_calls_;
}

std::expected<void, Error> Lowering::share_targets_above(const std::string& path,
                                                         const SetupLock& lock,
                                                         const PathSet& ours) {
  std::vector<SyntheticMountTarget> chain;
  for (auto parent = parent_path(path);
       parent && !ours.contains(*parent) && !shared_above_.contains(*parent);
       parent = parent_path(*parent)) {
    auto joined = SyntheticMountTarget::join(*parent, lock);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (!*joined) break;
    shared_above_.insert(*parent);
    chain.push_back(std::move(**joined));
  }
  for (auto outer = chain.rbegin(); outer != chain.rend(); ++outer) {
    plan_.mount_targets.push_back(std::move(*outer));
  }
  return {};
}

std::expected<void, Error> Lowering::register_created_paths(const SetupLock& held) {
  if (created_paths_.empty()) return {};
  const SetupLock* lock = &held;
  // A launch beside this one may have made the directories above what this one makes: they
  // are shared, outermost first, so that they go last and only once both have ended.
  PathSet created;
  for (const CreatedPath& made : created_paths_) created.insert(made.path);
  for (const auto& [path, kind, location] : created_paths_) {
    if (auto joined = share_targets_above(path, *lock, created); !joined) return joined;
  }
  for (const auto& [path, kind, location] : created_paths_) {
    auto target = SyntheticMountTarget::register_created(path, kind, *lock, location);
    if (!target) return std::unexpected(std::move(target.error()));
    plan_.mount_targets.push_back(std::move(*target));
  }
  return {};
}

std::expected<void, Error> Lowering::append_private_runtime() {
  emit({"--dir", channel::kRuntimeDirectory, "--chmod", "0500", channel::kRuntimeDirectory});
  const std::string snapshot = "/proc/self/fd/" + std::to_string(input_.helper_snapshot);
  base::UniqueFd helper(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
  if (!helper) {
    return std::unexpected(
        lowering_failed(std::string(channel::kHelperPath),
                        LoweringError::open_executable_snapshot(base::OsError(errno))));
  }
  emit({"--perms", "0500"});
  emit_descriptor("--ro-bind-data", std::move(helper), channel::kHelperPath);
  if (input_.gateway_socket >= 0) {
    const auto parent = parent_path(channel::kGatewaySocketPath);
    if (!parent) {
      return std::unexpected(
          lowering_failed(std::string(channel::kGatewaySocketPath),
                          LoweringError(LoweringError::Kind::GatewaySocketParentMissing)));
    }
    emit({"--dir", *parent});
    base::UniqueFd socket(::fcntl(input_.gateway_socket, F_DUPFD_CLOEXEC, 0));
    if (!socket) {
      return std::unexpected(lowering_failed(std::string(channel::kGatewaySocketPath),
                                             LoweringError::open_source(base::OsError(errno))));
    }
    emit_descriptor("--ro-bind-fd", std::move(socket), channel::kGatewaySocketPath);
  }
  return {};
}

std::expected<FilesystemPlan, Error> Lowering::unrestricted() {
  // Only makes sure the state root exists and is safe before it is hidden.
  if (auto lock = SetupLock::acquire_in(input_.state_root); !lock) {
    return std::unexpected(std::move(lock.error()));
  }
  if (auto bound = add_bind("/", true, false, false); !bound) return std::unexpected(bound.error());
  emit({"--dev", "/dev", "--bind-try", "/dev/shm", "/dev/shm"});
  emit_tmpfs("000", kMountPointTmpfsBytes, input_.state_root);
  emit({"--remount-ro", input_.state_root});
  if (auto runtime = append_private_runtime(); !runtime) return std::unexpected(runtime.error());
  return std::move(plan_);
}

std::expected<FilesystemPlan, Error> Lowering::restricted(
    const compose::EffectiveFilesystemPolicy& policy) {
  const compose::FilesystemLowering lowering = policy.lowering();
  for (const policy::FilesystemPolicy* side : {&lowering.requested(), &lowering.ceiling()}) {
    if (auto collected = collect_rules(*side, lowering.glob_scan_max_depth()); !collected) {
      return std::unexpected(collected.error());
    }
  }
  if (auto placed = place_glob_matches(); !placed) return std::unexpected(placed.error());
  writable_roots_ = writable_roots(table_);
  writable_lookup_ = path::RootSet(writable_roots_);
  {
    std::vector<std::string> places = workspace_areas();
    places.insert(places.end(), writable_roots_.begin(), writable_roots_.end());
    steps_ = ViewStepBuilder(SandboxAreas(places));
  }
  if (auto kept = keep_host_trusted_files(); !kept) return std::unexpected(kept.error());
  if (auto checked = reject_unsafe_bind_symlinks(); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = reject_workspace_symlinks(); !checked) return std::unexpected(checked.error());
  if (auto applied = apply_protected_paths(); !applied) return std::unexpected(applied.error());
  if (auto checked = reject_reserved_runtime_paths(); !checked) {
    return std::unexpected(checked.error());
  }
  for (const auto& [path, kind] : table_) {
    if (is_bind(kind) && path::is_within(input_.state_root, path)) {
      insert(input_.state_root, Mount::Deny);
      break;
    }
  }
  const std::vector<std::string> roots = writable_roots(table_);
  const path::RootSet root_set(roots);
  // Links are left by sandboxes, which never take the setup lock: looked for before it.
  if (auto checked = reject_mask_symlinks(root_set); !checked) {
    return std::unexpected(checked.error());
  }
  // Held until what the view makes is registered: a launch that ends meanwhile cannot
  // remove a placeholder this one looked at and builds on before it shares it.
  auto lock = SetupLock::acquire_in(input_.state_root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto made = materialize_missing_masks(roots, *lock); !made) {
    return std::unexpected(made.error());
  }

  emit_tmpfs("", kMountPointTmpfsBytes, kRoot);
  const auto root_entry = table_.find(std::string(kRoot));
  const bool root_writable = root_entry != table_.end() && root_entry->second == Mount::ReadWrite;
  if (root_entry != table_.end() && root_entry->second != Mount::Deny) {
    if (auto bound = add_bind("/", root_writable, false, false); !bound) {
      return std::unexpected(bound.error());
    }
  }
  // /dev becomes read-only at the end; shared memory stays writable in a tmpfs of its own.
  emit({"--dev", "/dev"});
  emit_tmpfs("1777", kSharedMemoryBytes, "/dev/shm");

  pin_writable_ancestors();
  std::vector<std::string> sorted;
  for (const auto& [path, kind] : table_) {
    if (!is_root(path)) sorted.push_back(path);
  }
  for (const std::string& path : pinned_) {
    if (!table_.contains(path)) sorted.push_back(path);
  }
  std::stable_sort(sorted.begin(), sorted.end(), emission_before);
  for (const std::string& path : sorted) {
    const auto entry = table_.find(path);
    const bool pinned = pinned_.contains(path);
    const Mount kind = entry != table_.end() ? entry->second : Mount::ReadWrite;
    if (!pinned && is_redundant_bind(path, kind)) continue;
    const bool late = is_late(path);
    auto added = is_mask(kind)
                     ? add_mask(path, kind, root_set, sorted, late)
                     : add_bind(path, kind == Mount::ReadWrite, entry == table_.end(), late);
    if (!added) return std::unexpected(added.error());
  }
  if (auto registered = register_created_paths(*lock); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto runtime = append_private_runtime(); !runtime) return std::unexpected(runtime.error());
  // /dev once its nodes, shared memory and private runtime are in place. The remount is
  // not recursive: the nodes, /dev/pts and /dev/shm are mounts of their own and keep
  // working.
  emit({"--remount-ro", "/dev"});
  plan_.protected_paths.assign(protected_paths_.begin(), protected_paths_.end());
  plan_.view_steps = steps_.take();
  // A view that grants write on "/" itself must keep it writable.
  plan_.read_only_root = !root_writable;
  return std::move(plan_);
}

}  // namespace

void insert_mount(MountTable& table, std::string_view path, Mount kind) {
  auto [slot, inserted] = table.try_emplace(path::normalize_lexical_path(path), kind);
  if (inserted) return;
  const Mount present = slot->second;
  if (present == Mount::Deny || kind == Mount::Deny) {
    slot->second = Mount::Deny;
  } else if (present == Mount::ReadOnlyOverride || kind == Mount::ReadOnlyOverride) {
    slot->second = Mount::ReadOnlyOverride;
  } else if (present == Mount::ReadWrite && kind == Mount::ReadWrite) {
    slot->second = Mount::ReadWrite;
  } else {
    slot->second = Mount::ReadOnly;
  }
}

std::expected<FilesystemPlan, LinuxBackendError> lower(
    const LoweringInput& input, const compose::EffectiveFilesystemPolicy& policy) {
  switch (policy.requirements().mode) {
    case policy::FilesystemMode::External:
      return std::unexpected(
          Error::unsupported_capability(backend::BackendCapability::FilesystemExternal));
    case policy::FilesystemMode::Unrestricted:
      // No identity or capability check: this view reads nothing of the request.
      return Lowering(input, nullptr).unrestricted();
    case policy::FilesystemMode::Restricted:
      break;
  }
  auto context = input.request.path_context(input.backend);
  if (!context) return std::unexpected(Error::contract(std::move(context.error())));
  // A tree in use (a build, a neighbour swapping files) may take a place away, or put it
  // back, between two looks of one lowering: it looks again from the start, a few times,
  // before that is the launch's failure.
  constexpr int kLooks = 3;
  for (int look = 1;; ++look) {
    auto plan = Lowering(input, &context->get()).restricted(policy);
    if (plan || look == kLooks || !changed_while_looking(plan.error())) return plan;
  }
}

}  // namespace filesystem

std::expected<void, LinuxBackendError> FilesystemPlan::remap_descriptor_arguments(
    std::vector<std::string>& arguments, const std::map<int, int>& map) {
  const auto unretained = [](std::int32_t descriptor) {
    return LinuxBackendError::filesystem_lowering_failed(
        "/proc/self/fd", FilesystemLoweringError::unretained_mount_descriptor(descriptor));
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i - 1];
    if (!base::is_valid_utf8(option) ||
        (option != "--ro-bind-data" && option != "--ro-bind-fd" && option != "--bind-fd")) {
      continue;
    }
    std::string_view text = arguments[i];
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    const std::uint32_t bound = negative ? 0x80000000u : 0x7fffffffu;
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        magnitude > bound) {
      return std::unexpected(unretained(-1));
    }
    const std::int32_t number =
        negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
    const auto found = map.find(number);
    if (found == map.end()) return std::unexpected(unretained(number));
    arguments[i] = std::to_string(found->second);
  }
  return {};
}

}  // namespace burrowkit::linux_backend
