// Native lexical path functions. Everything works on whole components so that /a/bc
// is never mistaken for a child of /a/b.
#include "burrowkit/path/lexical.hpp"

#include <algorithm>

namespace burrowkit::path {

std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({Component::Kind::Root, {}});
    pos = path.find_first_not_of('/');
    if (pos == std::string_view::npos) return out;
  }
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      out.push_back({Component::Kind::Parent, {}});
    } else if (!segment.empty() && segment != ".") {
      out.push_back({Component::Kind::Normal, segment});
    }
    pos = end + 1;
  }
  return out;
}

namespace {

bool has_parent(const std::vector<Component>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const Component& c) { return c.kind == Component::Kind::Parent; });
}

std::string rebuild(const std::vector<Component>& components) {
  std::string out;
  for (const Component& c : components) {
    if (c.kind == Component::Kind::Root) {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.kind == Component::Kind::Parent ? std::string_view("..") : c.bytes;
  }
  return out;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  return split_components(a) == split_components(b);
}

bool is_within(std::string_view path, std::string_view root) {
  const auto path_components = split_components(path);
  const auto root_components = split_components(root);
  if (has_parent(path_components) || has_parent(root_components)) return false;
  if (root_components.empty()) {
    return path_components.empty() || path_components.front().kind != Component::Kind::Root;
  }
  if (root_components.size() > path_components.size()) return false;
  return std::equal(root_components.begin(), root_components.end(), path_components.begin());
}

bool contains_component_path(std::string_view path, std::string_view needle) {
  const auto path_components = split_components(path);
  const auto needle_components = split_components(needle);
  if (needle_components.empty() || needle_components.size() > path_components.size()) {
    return false;
  }
  return std::search(path_components.begin(), path_components.end(), needle_components.begin(),
                     needle_components.end()) != path_components.end();
}

bool contains_parent_traversal(std::string_view path) { return has_parent(split_components(path)); }

std::string normalize_lexical_path(std::string_view path) {
  return rebuild(split_components(path));
}

bool contains_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string case_fold(std::string_view path) { return std::string(path); }

std::string PathResolutionError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "path declaration is empty";
    case Kind::ContainsNul:
      return "path declaration contains NUL";
    case Kind::ParentTraversal:
      return "path declaration contains parent traversal";
  }
  return {};
}

std::expected<std::string, PathResolutionError> resolve_lexical_path(std::string_view base,
                                                                     std::string_view declared) {
  using Kind = PathResolutionError::Kind;
  if (declared.empty()) return std::unexpected(PathResolutionError(Kind::Empty));
  if (contains_nul(declared)) return std::unexpected(PathResolutionError(Kind::ContainsNul));
  if (contains_parent_traversal(declared)) {
    return std::unexpected(PathResolutionError(Kind::ParentTraversal));
  }
  if (declared.front() == '/') return normalize_lexical_path(declared);
  // The separator goes in for an empty base too, so that the result stays absolute
  // even when a caller breaks its promise of an absolute base.
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += declared;
  return normalize_lexical_path(joined);
}

}  // namespace burrowkit::path
