// Lexical handling of native (Linux) paths: component splitting, equality,
// containment, normalization and resolution against a base. Paths are byte strings;
// nothing here touches the file system or follows links. "." components are dropped
// and ".." components are never resolved: the functions that take declared paths
// refuse them instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::path {

// One lexical component of a native path. A "." segment never yields a component.
struct Component {
  enum class Kind { Root, Parent, Normal };
  Kind kind;
  std::string_view bytes;  // the segment's bytes for Normal, empty otherwise

  friend bool operator==(const Component&, const Component&) = default;
};

// The components of `path` in order: a root for a leading '/' (however many slashes),
// then one per segment, empty and "." segments skipped. The views borrow from `path`.
std::vector<Component> split_components(std::string_view path);

// True when both paths have pairwise equal components (byte-exact, case-sensitive).
bool paths_equal(std::string_view a, std::string_view b);

// True when `path` lies at or below `root` by whole components. False whenever
// either holds a ".." component. An empty or "." root holds every relative path and
// no absolute one.
bool is_within(std::string_view path, std::string_view root);

// True when the components of `needle` occur as one contiguous run in `path`; an
// empty needle occurs nowhere.
bool contains_component_path(std::string_view path, std::string_view needle);

// True when any component of `path` is "..". Purely lexical: a/../b counts.
bool contains_parent_traversal(std::string_view path);

// `path` rebuilt from its components: no doubled or trailing slash, no "." segment,
// ".." kept in place. "." and "" give "", "/" stays "/".
std::string normalize_lexical_path(std::string_view path);

// True when `path` holds a zero byte.
bool contains_nul(std::string_view path);

// An owned copy of `path`, unchanged: native path comparison on Linux is
// case-sensitive, and callers that compare paths go through this single point.
std::string case_fold(std::string_view path);

class PathResolutionError final : public base::Error {
 public:
  enum class Kind { Empty, ContainsNul, ParentTraversal };

  explicit PathResolutionError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

  friend bool operator==(const PathResolutionError& a, const PathResolutionError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// `declared` made absolute against `base` (an absolute directory the caller vouches
// for; it is not checked) and normalized. Fails, in this order, for an empty
// declaration, a NUL byte and a ".." component.
std::expected<std::string, PathResolutionError> resolve_lexical_path(std::string_view base,
                                                                     std::string_view declared);

}  // namespace burrowkit::path
