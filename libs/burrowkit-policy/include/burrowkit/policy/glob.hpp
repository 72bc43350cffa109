// The glob matcher for one path component: `*`, `?`, `[...]` classes (ranges,
// negation with ! or ^), `{a,b}` alternation without nesting; case-sensitive; a
// backslash is an ordinary character. Matching simulates a small automaton over the
// component's characters, so its cost is bounded by pattern length times text length
// whatever the pattern looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::policy {

class ComponentGlob {
 public:
  // Compiles one component (UTF-8 text without '/'). The error is the parser's
  // message: "error parsing glob '<text>': <description>".
  static std::expected<ComponentGlob, std::string> compile(std::string_view text);

  // Whether the whole of `component` matches. Each invalid UTF-8 sequence counts as
  // one U+FFFD, as in the lossy text of a path component.
  bool matches(std::string_view component) const;

  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Class {
    bool negated;
    std::vector<Range> ranges;
  };
  // Char, Any and ClassRef consume one character and go to `next`; Star consumes any
  // character and stays, or moves on to `next` without consuming; Split moves without
  // consuming to each of `count` targets stored from `first` in `split_targets_`.
  enum class Op : std::uint8_t { Char, Any, ClassRef, Star, Split, Accept };
  struct Node {
    Op op;
    char32_t ch;          // Char
    std::uint32_t next;   // Char, Any, ClassRef, Star
    std::uint32_t first;  // ClassRef: class index; Split: first target
    std::uint32_t count;  // Split: number of targets
  };

  bool consumes(const Node& node, char32_t c) const;
  bool matches_small(std::string_view component) const;
  bool matches_large(std::string_view component) const;

  // Automata of at most this many nodes run on one machine word, with the set of
  // nodes reachable without consuming precomputed per node; larger ones use lists.
  static constexpr std::size_t kSmallNodes = 64;

  std::string text_;
  bool literal_ = false;  // no wildcard at all: compare the text
  std::string literal_text_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> split_targets_;
  std::vector<Class> classes_;
  std::vector<std::uint64_t> closures_;  // small automata only
};

}  // namespace burrowkit::policy
