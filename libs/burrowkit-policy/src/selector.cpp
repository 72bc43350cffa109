// Selector validation, equality, debug text and resolution; the resolution context's
// de-duplicated lists.
#include "burrowkit/policy/selector.hpp"

#include "burrowkit/base/quote.hpp"
#include "burrowkit/path/lexical.hpp"
#include "path_text.hpp"

namespace burrowkit::policy {

namespace {

// Only Absolute and WorkspaceRoot selectors carry a path. The other kinds resolve wholly from the
// context, so equality, hashing and debug text ignore path_ for them.
bool has_payload(PathSelectorKind kind) {
  return kind == PathSelectorKind::Absolute || kind == PathSelectorKind::WorkspaceRoot;
}

}  // namespace

// Rejects empty, NUL-holding and rooted text first, returns plain relative text unchanged, and
// otherwise rebuilds the path from its normal components. For example "./a//b/" becomes "a/b", and
// any ".." component, as in "a/../b", fails with parent traversal.
std::expected<std::string, PolicyError> normalize_relative_path(std::string path) {
  if (path.empty()) return std::unexpected(PolicyError::empty_path());
  if (path::contains_nul(path)) return std::unexpected(PolicyError::path_contains_nul(path));
  if (path.front() == '/') return std::unexpected(PolicyError::expected_relative(path));
  // The usual spelling is already the normal form.
  if (detail::is_plain_relative(path)) return path;
  std::string result;
  for (const path::Component& component : path::split_components(path)) {
    switch (component.kind) {
      case path::Component::Kind::Parent:
        return std::unexpected(PolicyError::parent_traversal(path));
      case path::Component::Kind::Root:
        return std::unexpected(PolicyError::expected_relative(path));
      case path::Component::Kind::Normal:
        if (!result.empty()) result.push_back('/');
        result.append(component.bytes);
        break;
    }
  }
  // Text made only of "." or empty segments, such as "./", has no normal components and becomes
  // ".", the same payload workspace_root() uses.
  if (result.empty()) result.push_back('.');
  return result;
}

// An absolute path is checked but not normalized: a path that passes is returned exactly as given,
// with repeated slashes and "." segments kept.
std::expected<std::string, PolicyError> validated_absolute(std::string path) {
  if (path.empty()) return std::unexpected(PolicyError::empty_path());
  if (path::contains_nul(path)) return std::unexpected(PolicyError::path_contains_nul(path));
  if (path.front() != '/') return std::unexpected(PolicyError::expected_absolute(path));
  if (path::contains_parent_traversal(path)) {
    return std::unexpected(PolicyError::parent_traversal(path));
  }
  return path;
}

// Counts only Normal components; the root, "." and empty segments are not counted, so "/a/./b/"
// counts 2.
std::size_t normal_component_count(std::string_view path) {
  std::size_t count = 0;
  for (const path::Component& component : path::split_components(path)) {
    if (component.kind == path::Component::Kind::Normal) ++count;
  }
  return count;
}

std::string_view debug_name(PathSelectorKind kind) {
  switch (kind) {
    case PathSelectorKind::Absolute:
      return "Absolute";
    case PathSelectorKind::WorkspaceRoot:
      return "WorkspaceRoot";
    case PathSelectorKind::Root:
      return "Root";
    case PathSelectorKind::Minimal:
      return "Minimal";
    case PathSelectorKind::Tmpdir:
      return "Tmpdir";
    case PathSelectorKind::SlashTmp:
      return "SlashTmp";
  }
  // Reached only for a value outside the enumerators.
  return "Root";
}

std::expected<PathSelector, PolicyError> PathSelector::absolute(std::string path) {
  auto valid = validated_absolute(std::move(path));
  if (!valid) return std::unexpected(std::move(valid.error()));
  return PathSelector(PathSelectorKind::Absolute, std::move(*valid));
}

std::expected<PathSelector, PolicyError> PathSelector::workspace(std::string path) {
  auto relative = normalize_relative_path(std::move(path));
  if (!relative) return std::unexpected(std::move(relative.error()));
  return PathSelector(PathSelectorKind::WorkspaceRoot, std::move(*relative));
}

PathSelector PathSelector::workspace_root() {
  return PathSelector(PathSelectorKind::WorkspaceRoot, ".");
}
PathSelector PathSelector::root() { return PathSelector(PathSelectorKind::Root, {}); }
PathSelector PathSelector::minimal() { return PathSelector(PathSelectorKind::Minimal, {}); }
PathSelector PathSelector::tmpdir() { return PathSelector(PathSelectorKind::Tmpdir, {}); }
PathSelector PathSelector::slash_tmp() { return PathSelector(PathSelectorKind::SlashTmp, {}); }

// WorkspaceRoot yields one path per workspace root, in the context's order. Root and Minimal
// return the context's lists, and Tmpdir and SlashTmp give zero or one path depending on whether
// the context slot is set.
std::vector<std::string> PathSelector::resolve(const PathResolutionContext& context) const {
  switch (kind_) {
    case PathSelectorKind::Absolute:
      return {path_};
    case PathSelectorKind::WorkspaceRoot: {
      std::vector<std::string> out;
      out.reserve(context.workspace_roots().size());
      for (const std::string& root : context.workspace_roots()) {
        // A plain join: the workspace root itself comes out as "<root>/.".
        std::string joined = root;
        // A separator is added only when the root lacks one, so roots "/w" and "/" with payload
        // "src" give "/w/src" and "/src".
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined += path_;
        out.push_back(std::move(joined));
      }
      return out;
    }
    case PathSelectorKind::Root:
      return context.roots();
    case PathSelectorKind::Minimal:
      return context.minimal_paths();
    case PathSelectorKind::Tmpdir:
      if (context.tmpdir()) return {*context.tmpdir()};
      return {};
    case PathSelectorKind::SlashTmp:
      if (context.slash_tmp()) return {*context.slash_tmp()};
      return {};
  }
  return {};
}

std::string PathSelector::debug() const {
  std::string out = "PathSelector { kind: ";
  out += debug_name(kind_);
  if (has_payload(kind_)) {
    out.push_back('(');
    out += base::quoted(path_);
    out.push_back(')');
  }
  out += " }";
  return out;
}

std::size_t PathSelector::hash() const {
  // Payload kinds mix their NativePathKey hash into the kind's hash, mirroring operator==, which
  // compares path_ only for those kinds.
  std::size_t seed = std::hash<unsigned char>{}(static_cast<unsigned char>(kind_));
  if (has_payload(kind_)) {
    const std::size_t key = path::NativePathKey::create(path_).hash();
    seed ^= key + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// Different kinds are never equal, even with the same path text. Payload paths compare through
// path::paths_equal rather than byte equality.
bool operator==(const PathSelector& a, const PathSelector& b) {
  if (a.kind_ != b.kind_) return false;
  return !has_payload(a.kind_) || path::paths_equal(a.path_, b.path_);
}

// Keeps first-seen order and skips a path whose NativePathKey is already present; the key is built
// before the move, so the first spelling is the one kept.
void PathResolutionContext::PathList::add(std::string path) {
  if (keys.insert(path::NativePathKey::create(path)).second) paths.push_back(std::move(path));
}

// Works on an rvalue context and hands it back moved on success, so with_* calls chain; on failure
// the path is not added and only the error is returned.
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::add_to(
    PathList PathResolutionContext::*list, std::string path) && {
  auto valid = validated_absolute(std::move(path));
  if (!valid) return std::unexpected(std::move(valid.error()));
  (this->*list).add(std::move(*valid));
  return std::move(*this);
}

// Unlike add_to, this overwrites any earlier value, so calling with_tmpdir twice keeps the second
// path.
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::set(
    std::optional<std::string> PathResolutionContext::*slot, std::string path) && {
  auto valid = validated_absolute(std::move(path));
  if (!valid) return std::unexpected(std::move(valid.error()));
  this->*slot = std::move(*valid);
  return std::move(*this);
}

// Roots, workspace roots, minimal paths and executable roots are de-duplicated lists, and each
// added path must pass validated_absolute.
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_root(
    std::string path) && {
  return std::move(*this).add_to(&PathResolutionContext::roots_, std::move(path));
}
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_workspace_root(
    std::string path) && {
  return std::move(*this).add_to(&PathResolutionContext::workspace_roots_, std::move(path));
}
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_minimal_path(
    std::string path) && {
  return std::move(*this).add_to(&PathResolutionContext::minimal_paths_, std::move(path));
}
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_executable_root(
    std::string path) && {
  return std::move(*this).add_to(&PathResolutionContext::executable_roots_, std::move(path));
}
// Tmpdir, slash-tmp and the current directory are single optional slots, validated the same way.
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_tmpdir(
    std::string path) && {
  return std::move(*this).set(&PathResolutionContext::tmpdir_, std::move(path));
}
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_slash_tmp(
    std::string path) && {
  return std::move(*this).set(&PathResolutionContext::slash_tmp_, std::move(path));
}
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_current_directory(
    std::string path) && {
  return std::move(*this).set(&PathResolutionContext::current_directory_, std::move(path));
}

}  // namespace burrowkit::policy
