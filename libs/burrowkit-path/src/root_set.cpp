#include "burrowkit/path/root_set.hpp"

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::path {

namespace {

// The normalized path cut back one component: "/a/b" to "/a", "/a" to "/", "a" to "",
// nothing for "/" and "".
std::optional<std::string_view> shorter(std::string_view normalized) {
  if (normalized.empty() || normalized == "/") return std::nullopt;
  const std::size_t slash = normalized.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  return normalized.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

RootSet::RootSet(const std::vector<std::string>& roots) {
  for (const std::string& root : roots) insert(root);
}

void RootSet::insert(std::string_view root) {
  (contains_parent_traversal(root) ? traversing_ : roots_).insert(normalize_lexical_path(root));
}

bool RootSet::holds(std::string_view path) const {
  if (roots_.empty() || contains_parent_traversal(path)) return false;
  const std::string normalized = normalize_lexical_path(path);
  if (roots_.contains(normalized)) return true;
  return holds_strictly(path);
}

bool RootSet::holds_strictly(std::string_view path) const {
  if (roots_.empty() || contains_parent_traversal(path)) return false;
  const std::string normalized = normalize_lexical_path(path);
  for (auto above = shorter(normalized); above; above = shorter(*above)) {
    if (roots_.contains(*above)) return true;
  }
  return false;
}

bool RootSet::contains(std::string_view path) const {
  const std::string normalized = normalize_lexical_path(path);
  return (contains_parent_traversal(path) ? traversing_ : roots_).contains(normalized);
}

}  // namespace burrowkit::path
