// Allocation-free path text checks.
#include "path_text.hpp"

#include <cstddef>

namespace burrowkit::policy::detail {

namespace {

// The components of a path one at a time, as `path::split_components` lists them: a
// root for leading slashes, then every segment but empty and "." ones.
class Segments {
 public:
  enum class Kind { Root, Parent, Normal };

  explicit Segments(std::string_view path) : path_(path) {
    if (!path_.empty() && path_.front() == '/') {
      root_ = true;
      pos_ = path_.find_first_not_of('/');
      if (pos_ == std::string_view::npos) pos_ = path_.size();
    }
  }

  bool next(Kind& kind, std::string_view& bytes) {
    if (root_) {
      root_ = false;
      kind = Kind::Root;
      bytes = {};
      return true;
    }
    while (pos_ < path_.size()) {
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      const std::string_view segment = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (segment == "..") {
        kind = Kind::Parent;
        bytes = {};
        return true;
      }
      if (!segment.empty() && segment != ".") {
        kind = Kind::Normal;
        bytes = segment;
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

bool has_parent(std::string_view path) {
  Segments segments(path);
  Segments::Kind kind;
  std::string_view bytes;
  while (segments.next(kind, bytes)) {
    if (kind == Segments::Kind::Parent) return true;
  }
  return false;
}

}  // namespace

bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == path.size()) return true;
    pos = end + 1;
  }
}

bool is_within(std::string_view path, std::string_view root) {
  if (has_parent(path) || has_parent(root)) return false;
  Segments outer(root);
  Segments inner(path);
  Segments::Kind root_kind;
  Segments::Kind path_kind;
  std::string_view root_bytes;
  std::string_view path_bytes;
  if (!outer.next(root_kind, root_bytes)) {
    // No components: it holds every relative path.
    return !inner.next(path_kind, path_bytes) || path_kind != Segments::Kind::Root;
  }
  do {
    if (!inner.next(path_kind, path_bytes)) return false;
    if (path_kind != root_kind || path_bytes != root_bytes) return false;
  } while (outer.next(root_kind, root_bytes));
  return true;
}

}  // namespace burrowkit::policy::detail
