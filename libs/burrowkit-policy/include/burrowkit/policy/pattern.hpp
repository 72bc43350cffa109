// Path globs over whole components: absolute (/home/*/.ssh/**) or workspace-relative
// (**/*.pem, tried under every workspace root). A component "**" stands for any number
// of whole components; every other component is one `ComponentGlob`.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/policy/glob.hpp"
#include "burrowkit/policy/policy_error.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::policy {

// The components of a path for matching: "." and ".." left out, each normal
// component as text (invalid UTF-8 as U+FFFD). `prefix` never arises on Linux.
struct PathComponents {
  std::optional<std::string> prefix;
  std::vector<std::string> components;
};

PathComponents path_components(std::string_view path);

// Whether the pattern components (with their compiled matchers, same order) match
// the whole list of path components. Costs at most pattern count times path count
// matcher calls.
bool glob_components_match(std::span<const std::string> pattern_components,
                           std::span<const ComponentGlob> matchers,
                           std::span<const std::string> path_components);

// True when a component holds none of * ? [ ] { }.
bool is_literal_component(std::string_view component);

// A path split once, to be matched against many patterns in one context. It borrows
// the path and the context, must not outlive them and is not shared between threads
// (it splits the workspace roots on first use).
class PreparedPath {
 public:
  PreparedPath(std::string_view path, const PathResolutionContext& context);

 private:
  friend class PathPattern;
  const std::vector<std::vector<std::string_view>>& workspace_roots() const;

  bool rooted_;
  std::vector<std::string_view> components_;
  const PathResolutionContext* context_;
  mutable std::optional<std::vector<std::vector<std::string_view>>> roots_;
};

class PathPattern {
 public:
  // Fails with InvalidGlobPattern carrying `pattern` exactly as passed in.
  static std::expected<PathPattern, PolicyError> create(std::string pattern, bool absolute);

  // Copies share the compiled pattern. A move copies as well, so that no pattern is
  // ever left without one.
  PathPattern(const PathPattern&) = default;
  PathPattern& operator=(const PathPattern&) = default;

  // The text as passed in, untrimmed: what users see and what permission entries hold.
  const std::string& pattern() const { return compiled_->pattern; }
  bool absolute() const { return compiled_->absolute; }
  const std::optional<std::string>& prefix() const { return compiled_->prefix; }
  const std::vector<std::string>& components() const { return compiled_->components; }

  // A workspace-relative pattern matches below any workspace root of `context`; an
  // absolute one ignores the context.
  bool matches(std::string_view path, const PathResolutionContext& context) const;
  bool matches_path(std::string_view path, const PathResolutionContext& context) const {
    return matches(path, context);
  }
  bool matches(const PreparedPath& path) const;

  // The number of literal components; ranks matching rules.
  std::size_t specificity() const;
  // The leading literal components as a path: /etc/ssh for /etc/ssh/*.pub, / for
  // /**/x, src for src/**/*.rs, the empty path for *.rs.
  std::string literal_prefix() const;

 private:
  // A pattern never changes once compiled, so copies share it: rules that hold
  // patterns stay small to move and to keep in a list.
  struct Compiled {
    std::string pattern;
    bool absolute = false;
    std::optional<std::string> prefix;
    std::vector<std::string> components;
    std::vector<ComponentGlob> matchers;
  };

  explicit PathPattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace burrowkit::policy
