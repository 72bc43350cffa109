// Path pattern compilation and the component-wise dynamic programme that matches it.
#include "burrowkit/policy/pattern.hpp"

#include <algorithm>
#include <utility>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::policy {

namespace {

constexpr std::string_view kRecursive = "**";

bool is_blank_bytes(std::string_view text) {
  // Invalid UTF-8 is never white space, and the lossy text keeps every other character.
  return base::is_blank(base::to_utf8_lossy(text));
}

}  // namespace

bool is_literal_component(std::string_view component) {
  return component.find_first_of("*?[]{}") == std::string_view::npos;
}

PathComponents path_components(std::string_view path) {
  PathComponents out;
  // Splitting already drops "." and empty segments, so it sees the same normal
  // components as the lexically normalized path would.
  for (const path::Component& component : path::split_components(path)) {
    if (component.kind == path::Component::Kind::Normal) {
      out.components.push_back(base::to_utf8_lossy(component.bytes));
    }
  }
  return out;
}

namespace {

// Text equality of two components as the matcher sees them: bytes that are not valid
// UTF-8 compare through their U+FFFD text.
bool same_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (base::is_valid_utf8(a) && base::is_valid_utf8(b)) return false;
  return base::to_utf8_lossy(a) == base::to_utf8_lossy(b);
}

std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (const path::Component& component : path::split_components(path)) {
    if (component.kind == path::Component::Kind::Normal) out.push_back(component.bytes);
  }
  return out;
}

// One row of n+1 truth values per pattern component; a cell consults the matcher only
// when its predecessor is true, so the cost is at most m times n matcher calls.
template <class Text>
bool components_match(std::span<const std::string> pattern_components,
                      std::span<const ComponentGlob> matchers, std::span<const Text> path) {
  const std::size_t n = path.size();
  // Paths are rarely deeper than the inline rows; deeper ones take the heap.
  constexpr std::size_t kInline = 64;
  char inline_rows[2][kInline];
  std::vector<char> heap_rows;
  char* row = inline_rows[0];
  char* next = inline_rows[1];
  if (n + 1 > kInline) {
    heap_rows.assign(2 * (n + 1), 0);
    row = heap_rows.data();
    next = row + n + 1;
  }
  std::fill(row, row + n + 1, 0);
  row[0] = 1;
  for (std::size_t i = 0; i < pattern_components.size(); ++i) {
    if (pattern_components[i] == kRecursive) {
      next[0] = row[0];
      for (std::size_t j = 1; j <= n; ++j) next[j] = row[j] || next[j - 1];
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        next[j] = row[j - 1] && matchers[i].matches(path[j - 1]);
      }
    }
    std::swap(row, next);
  }
  return row[n] != 0;
}

}  // namespace

bool glob_components_match(std::span<const std::string> pattern_components,
                           std::span<const ComponentGlob> matchers,
                           std::span<const std::string> path_components) {
  return components_match(pattern_components, matchers, path_components);
}

PreparedPath::PreparedPath(std::string_view path, const PathResolutionContext& context)
    : rooted_(!path.empty() && path.front() == '/'),
      components_(normal_components(path)),
      context_(&context) {}

const std::vector<std::vector<std::string_view>>& PreparedPath::workspace_roots() const {
  if (!roots_) {
    roots_.emplace();
    for (const std::string& root : context_->workspace_roots()) {
      roots_->push_back(normal_components(root));
    }
  }
  return *roots_;
}

std::expected<PathPattern, PolicyError> PathPattern::create(std::string pattern, bool absolute) {
  auto fail = [&pattern](std::string reason) {
    return std::unexpected(PolicyError::invalid_glob_pattern(pattern, std::move(reason)));
  };
  if (pattern.empty() || is_blank_bytes(pattern)) return fail("pattern cannot be empty");
  if (path::contains_nul(pattern)) return fail("pattern cannot contain a NUL character");

  const std::string normalized = path::normalize_lexical_path(pattern);
  const bool rooted = !normalized.empty() && normalized.front() == '/';
  if (absolute && !rooted) return fail("absolute glob must use a native absolute path");
  if (!absolute && rooted) return fail("workspace glob must be relative");

  auto result = std::make_shared<Compiled>();
  for (const path::Component& component : path::split_components(normalized)) {
    switch (component.kind) {
      case path::Component::Kind::Root:
        break;
      case path::Component::Kind::Parent:
        return fail("parent traversal is not allowed");
      case path::Component::Kind::Normal: {
        std::string text = base::to_utf8_lossy(component.bytes);
        // Matching never consults the matcher of a "**" component (it spans any number
        // of components), so it gets the cheapest one rather than a compiled "**".
        auto matcher =
            ComponentGlob::compile(text == kRecursive ? std::string() : path::case_fold(text));
        if (!matcher) {
          GlobError& cause = matcher.error();
          return std::unexpected(
              PolicyError::invalid_glob_pattern(pattern, "invalid glob syntax: " + cause.message())
                  .with_source(std::make_shared<GlobError>(std::move(cause))));
        }
        result->matchers.push_back(std::move(*matcher));
        result->components.push_back(std::move(text));
        break;
      }
    }
  }
  if (result->components.empty()) return fail("pattern must contain at least one component");
  result->pattern = std::move(pattern);
  result->absolute = absolute;
  return PathPattern(std::move(result));
}

bool PathPattern::matches(std::string_view path, const PathResolutionContext& context) const {
  return matches(PreparedPath(path, context));
}

bool PathPattern::matches(const PreparedPath& path) const {
  const std::span<const std::string_view> target = path.components_;
  // Linux paths have no prefix component, so the prefixes are always both unset.
  const Compiled& compiled = *compiled_;
  if (compiled.absolute) {
    return path.rooted_ && components_match(compiled.components, compiled.matchers, target);
  }
  for (const auto& root : path.workspace_roots()) {
    if (root.size() > target.size()) continue;
    if (!std::equal(root.begin(), root.end(), target.begin(), same_text)) continue;
    if (components_match(compiled.components, compiled.matchers, target.subspan(root.size()))) {
      return true;
    }
  }
  return false;
}

std::size_t PathPattern::specificity() const {
  std::size_t count = 0;
  for (const std::string& component : compiled_->components) {
    if (is_literal_component(component)) ++count;
  }
  return count;
}

std::string PathPattern::literal_prefix() const {
  std::string out;
  const std::string normalized = path::normalize_lexical_path(compiled_->pattern);
  for (const path::Component& component : path::split_components(normalized)) {
    if (component.kind == path::Component::Kind::Root) {
      out.push_back('/');
      continue;
    }
    if (component.kind == path::Component::Kind::Parent) break;
    if (!is_literal_component(component.bytes)) break;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(component.bytes);
  }
  return out;
}

}  // namespace burrowkit::policy
