// Path orderings and host lookups shared by the filesystem view and the deny-glob
// scanner. Paths are byte strings; lookups report the errno of a failed system call.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::linux_backend {

// Orders paths component by component (the root before any named component, named
// components as bytes), so "/a/b" sorts before "/a-b" and "/a/./b" equals "/a/b".
struct ComponentOrder {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Fewer components first, then component by component; the root counts as one, so
// parents come before everything below them.
bool emission_before(std::string_view a, std::string_view b);

// `base` and `name` joined by exactly one slash.
std::string join_path(std::string_view base, std::string_view name);

// The metadata of a path, following (`stat_path`) or not (`lstat_path`) a final link.
std::expected<struct stat, int> stat_path(const std::string& path);
std::expected<struct stat, int> lstat_path(const std::string& path);
// Every link resolved; the path must exist.
std::expected<std::string, int> canonicalize(const std::string& path);
// Whether a lookup's error says the path is gone: removed, or a directory on the way
// replaced by a file. A tree in use (a build, a package manager, `git gc`) does that
// between any two looks.
bool vanished(int errnum);

// The path cut back to its first N components, for N from 1 (the root) to all of
// them: "/a/b" gives "/", "/a", "/a/b". Lexical; "." components are dropped.
std::vector<std::string> path_prefixes(std::string_view path);

// The parent of a normalized absolute path, or nothing for the root.
std::optional<std::string> parent_path(std::string_view path);

}  // namespace burrowkit::linux_backend
