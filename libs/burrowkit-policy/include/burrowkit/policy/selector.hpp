// Named filesystem locations (`PathSelector`) and the host locations they are
// evaluated against (`PathResolutionContext`), so one policy describes any host and
// any workspace. Everything here is lexical: no file is looked at, no link followed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "burrowkit/path/key.hpp"
#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

class PathResolutionContext;

// The workspace-relative form of `path`: its normal components joined by '/', or "."
// when none is left ("src//lib/./x" gives "src/lib/x", "./" gives "."). Fails, in this
// order, with EmptyPath, PathContainsNul, ExpectedRelative (absolute) and
// ParentTraversal; every error carries `path` as passed in.
std::expected<std::string, PolicyError> normalize_relative_path(std::string path);

// `path` unchanged when it is non-empty, has no NUL byte, begins with '/' and has no
// ".." component; otherwise EmptyPath, PathContainsNul, ExpectedAbsolute or
// ParentTraversal, checked in that order.
std::expected<std::string, PolicyError> validated_absolute(std::string path);

enum class PathSelectorKind { Absolute, WorkspaceRoot, Root, Minimal, Tmpdir, SlashTmp };

// The variant name ("WorkspaceRoot"), as a selector's debug text shows it.
std::string_view debug_name(PathSelectorKind kind);

class PathSelector {
 public:
  // Kept exactly as written ("/a/./b/" stays so); equality ignores the spelling.
  static std::expected<PathSelector, PolicyError> absolute(std::string path);
  // The path under every workspace root, through `normalize_relative_path`.
  static std::expected<PathSelector, PolicyError> workspace(std::string path);
  // Every workspace root itself (the relative path ".").
  static PathSelector workspace_root();
  static PathSelector root();
  static PathSelector minimal();
  static PathSelector tmpdir();
  static PathSelector slash_tmp();

  PathSelectorKind kind() const { return kind_; }
  // The path of Absolute and WorkspaceRoot selectors; empty for the other kinds.
  const std::string& path() const { return path_; }

  // The concrete paths the selector names in `context`; empty when the context lacks
  // what the selector needs.
  std::vector<std::string> resolve(const PathResolutionContext& context) const;

  // `PathSelector { kind: Absolute("/a") }`. Permission entries and request digests
  // carry this text, so it must never change.
  std::string debug() const;

  std::size_t hash() const;
  // Paths compare with `paths_equal`: /a/./b equals /a/b/.
  friend bool operator==(const PathSelector& a, const PathSelector& b);

 private:
  PathSelector(PathSelectorKind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

  PathSelectorKind kind_;
  std::string path_;
};

// Host locations known at launch time. Built by `create` and consuming builders;
// a failed builder drops the context.
class PathResolutionContext {
 public:
  static PathResolutionContext create() { return PathResolutionContext(); }

  // Each list keeps insertion order and the first spelling of paths with equal
  // `NativePathKey`s (/w, /w/ and /w/. are one entry).
  std::expected<PathResolutionContext, PolicyError> with_root(std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> with_workspace_root(std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> with_minimal_path(std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> with_executable_root(std::string path) &&;
  // These replace an earlier value.
  std::expected<PathResolutionContext, PolicyError> with_tmpdir(std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> with_slash_tmp(std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> with_current_directory(std::string path) &&;

  const std::vector<std::string>& roots() const { return roots_.paths; }
  const std::vector<std::string>& workspace_roots() const { return workspace_roots_.paths; }
  const std::vector<std::string>& minimal_paths() const { return minimal_paths_.paths; }
  // Directories whose programs may be mapped executable; no selector names them.
  const std::vector<std::string>& executable_roots() const { return executable_roots_.paths; }
  const std::optional<std::string>& tmpdir() const { return tmpdir_; }
  const std::optional<std::string>& slash_tmp() const { return slash_tmp_; }
  // The runtime working directory; no selector names it.
  const std::optional<std::string>& current_directory() const { return current_directory_; }

 private:
  struct PathList {
    std::vector<std::string> paths;
    std::unordered_set<path::NativePathKey> keys;
    void add(std::string path);
  };

  std::expected<PathResolutionContext, PolicyError> add_to(PathList PathResolutionContext::*list,
                                                           std::string path) &&;
  std::expected<PathResolutionContext, PolicyError> set(
      std::optional<std::string> PathResolutionContext::*slot, std::string path) &&;

  PathList roots_;
  PathList workspace_roots_;
  PathList minimal_paths_;
  PathList executable_roots_;
  std::optional<std::string> tmpdir_;
  std::optional<std::string> slash_tmp_;
  std::optional<std::string> current_directory_;
};

// The number of normal components of a path: "/" counts 0, "/home/u" 2, "/w/." 1.
std::size_t normal_component_count(std::string_view path);

}  // namespace burrowkit::policy

template <>
struct std::hash<burrowkit::policy::PathSelector> {
  std::size_t operator()(const burrowkit::policy::PathSelector& selector) const {
    return selector.hash();
  }
};
