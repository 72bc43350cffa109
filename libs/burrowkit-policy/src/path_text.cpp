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
  const char* const text = path.data();
  const std::size_t size = path.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && text[i] != '/') continue;
    const std::size_t length = i - start;
    if (length == 0) return false;
    if (text[start] == '.' && (length == 1 || (length == 2 && text[start + 1] == '.'))) {
      return false;
    }
    start = i + 1;
  }
  return true;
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
