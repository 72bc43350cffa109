// Native lexical path functions. Everything works on whole components so that /a/bc
// is never mistaken for a child of /a/b.
#include "burrowkit/path/lexical.hpp"

#include <algorithm>

namespace burrowkit::path {

namespace {

// Yields the components of a path one at a time, exactly as `split_components` lists
// them, so that comparisons stop at the first difference and allocate nothing.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {
    if (!path_.empty() && path_.front() == '/') {
      root_ = true;
      pos_ = path_.find_first_not_of('/');
      if (pos_ == std::string_view::npos) pos_ = path_.size();
    }
  }

  bool next(Component& out) {
    if (root_) {
      root_ = false;
      out = {Component::Kind::Root, {}};
      return true;
    }
    while (pos_ < path_.size()) {
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      const std::string_view segment = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (segment == "..") {
        out = {Component::Kind::Parent, {}};
        return true;
      }
      if (!segment.empty() && segment != ".") {
        out = {Component::Kind::Normal, segment};
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool root_ = false;
};

}  // namespace

std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  ComponentCursor cursor(path);
  for (Component c; cursor.next(c);) out.push_back(c);
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) {
  ComponentCursor left(a);
  ComponentCursor right(b);
  Component x;
  Component y;
  while (true) {
    const bool more = left.next(x);
    if (more != right.next(y)) return false;
    if (!more) return true;
    if (!(x == y)) return false;
  }
}

bool is_within(std::string_view path, std::string_view root) {
  if (contains_parent_traversal(path) || contains_parent_traversal(root)) return false;
  ComponentCursor outer(root);
  ComponentCursor inner(path);
  Component r;
  Component p;
  if (!outer.next(r)) {
    // No components: it holds every relative path.
    return !inner.next(p) || p.kind != Component::Kind::Root;
  }
  do {
    if (!inner.next(p) || !(p == r)) return false;
  } while (outer.next(r));
  return true;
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

bool contains_parent_traversal(std::string_view path) {
  ComponentCursor cursor(path);
  for (Component c; cursor.next(c);) {
    if (c.kind == Component::Kind::Parent) return true;
  }
  return false;
}

std::string normalize_lexical_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  ComponentCursor cursor(path);
  for (Component c; cursor.next(c);) {
    if (c.kind == Component::Kind::Root) {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.kind == Component::Kind::Parent ? std::string_view("..") : c.bytes;
  }
  return out;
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
