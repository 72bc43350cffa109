// Workspace-root checks shared by ceilings and requests, and their builders.
#include "burrowkit/compose/ceiling.hpp"

#include <unordered_set>

#include "burrowkit/path/key.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::compose {

// The checks run in a fixed order and the first failure names the reason. For example, "" reports
// emptiness, and "a/../b" reports traversal before its missing leading slash. Only the first byte
// decides whether the root is absolute. The error keeps the path exactly as given.
std::expected<void, CompositionError> validate_root(std::string_view path) {
  auto refuse = [&](const char* reason) {
    return std::unexpected(CompositionError::invalid_workspace_root(std::string(path), reason));
  };
  if (path.empty()) return refuse("root must not be empty");
  // Replacing invalid UTF-8 never makes or removes a NUL, so the bytes decide.
  if (path::contains_nul(path)) return refuse("root must not contain NUL");
  if (path::contains_parent_traversal(path)) return refuse("parent traversal is not allowed");
  if (path.front() != '/') return refuse("root must be absolute at composition time");
  return {};
}

// Each root is validated before it is deduplicated, so one invalid root fails the whole list.
// Duplicates are judged by NativePathKey, not by raw string equality. The first spelling of each
// root is kept, in input order. An empty span yields an empty vector.
std::expected<std::vector<std::string>, CompositionError> normalize_roots(
    std::span<const std::string> paths) {
  std::vector<std::string> roots;
  std::unordered_set<path::NativePathKey> seen;
  for (const std::string& root : paths) {
    if (auto valid = validate_root(root); !valid) return std::unexpected(valid.error());
    if (seen.insert(path::NativePathKey::create(root)).second) roots.push_back(root);
  }
  return roots;
}

std::expected<PolicyCeiling, CompositionError> PolicyCeiling::with_workspace_roots(
    std::vector<std::string> roots) && {
  // On failure only the error is returned, and any roots stored earlier are left as they were.
  auto normalized = normalize_roots(roots);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Replaces, rather than merges with, roots set by an earlier call.
  workspace_roots_ = std::move(*normalized);
  return std::move(*this);
}

std::expected<CompositionRequest, CompositionError> CompositionRequest::with_workspace_roots(
    std::vector<std::string> roots) && {
  // Same normalization as the ceiling builder, so both sides hold deduplicated, validated roots
  // before composition compares them.
  auto normalized = normalize_roots(roots);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  workspace_roots_ = std::move(*normalized);
  return std::move(*this);
}

}  // namespace burrowkit::compose
