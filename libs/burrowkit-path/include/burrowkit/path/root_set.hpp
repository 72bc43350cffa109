// A set of roots asked which of them hold a path. A lookup walks the path's own prefixes
// and finds each in the set, so it costs the path's depth, not the number of roots: a
// view with thousands of writable directories asks this for every one of its mounts.
// Answers are exactly those of `is_within` and `paths_equal` (lexical.hpp) against
// every root in turn.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::path {

class RootSet {
 public:
  RootSet() = default;
  explicit RootSet(const std::vector<std::string>& roots);

  void insert(std::string_view root);

  // Whether `path` lies at or below one of the roots (`is_within`).
  bool holds(std::string_view path) const;
  // Whether `path` lies strictly below one of the roots: within it, not equal to it.
  bool holds_strictly(std::string_view path) const;
  // Whether `path` equals one of the roots (`paths_equal`).
  bool contains(std::string_view path) const;

 private:
  // Normalized. A root with a ".." component holds nothing and is not kept; for
  // `contains` alone such roots are kept apart.
  std::set<std::string, std::less<>> roots_;
  std::set<std::string, std::less<>> traversing_;
};

}  // namespace burrowkit::path
