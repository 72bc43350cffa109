// The one glob engine behind path components and domain names: `*`, `?`, `[...]` classes
// (ranges, negation with ! or ^), `{a,b}` alternation without nesting (empty
// alternatives dropped). Options choose case folding and backslash escapes; `*` and `?`
// match every character, so a caller that needs separators to stay unmatched hands over
// text without them (a path component, a domain label). Matching simulates a small
// automaton over the text's characters, so its cost is bounded by pattern length times
// text length whatever the pattern looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::policy {

struct GlobOptions {
  // Characters equal under Unicode case folding match, in classes too ([Α-Ω] holds ς).
  bool case_insensitive = false;
  // A backslash makes the next character literal, inside classes too; otherwise it is
  // an ordinary character.
  bool backslash_escapes = false;
};

// Why a glob does not compile: "error parsing glob '<text>': <description>".
class GlobError final : public base::Error {
 public:
  enum class Kind {
    UnclosedClass,   // "unclosed character class; missing ']'"
    InvalidRange,    // "invalid range; '<first>' > '<last>'"
    UnopenedGroup,   // "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"
    UnclosedGroup,   // "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"
    NestedGroups,    // "nested alternate groups are not allowed"
    DanglingEscape,  // "dangling '\\'"
    InvalidUtf8,     // "invalid UTF-8"
  };

  GlobError(Kind kind, std::string glob, char32_t range_first = 0, char32_t range_last = 0)
      : kind_(kind), glob_(std::move(glob)), range_first_(range_first), range_last_(range_last) {}

  Kind kind() const { return kind_; }
  // The glob text as compiled.
  const std::string& glob() const { return glob_; }
  // The fault alone, without the glob.
  std::string description() const;
  std::string message() const override;

 private:
  Kind kind_;
  std::string glob_;
  char32_t range_first_;  // InvalidRange
  char32_t range_last_;
};

class Glob {
 public:
  // Compiles UTF-8 text; invalid sequences stand for U+FFFD each.
  static std::expected<Glob, GlobError> compile(std::string_view text, GlobOptions options = {});

  // Whether the whole of `text` matches. Each invalid UTF-8 sequence counts as one
  // U+FFFD.
  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }
  const GlobOptions& options() const { return options_; }

 private:
  friend class GlobCompiler;

  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Class {
    bool negated;
    std::vector<Range> ranges;  // closed over case when case-insensitive
  };
  // Char, Any and ClassRef consume one character and go to `next`; Star consumes any
  // character and stays, or moves on to `next` without consuming; Split moves without
  // consuming to each of `count` targets stored from `first` in `split_targets_`.
  enum class Op : std::uint8_t { Char, Any, ClassRef, Star, Split, Accept };
  struct Node {
    Op op;
    char32_t ch;          // Char (folded when case-insensitive)
    std::uint32_t next;   // Char, Any, ClassRef, Star
    std::uint32_t first;  // ClassRef: class index; Split: first target
    std::uint32_t count;  // Split: number of targets
  };

  bool consumes(const Node& node, char32_t c, char32_t folded) const;
  bool matches_folded_literal(std::string_view text) const;
  bool matches_small(std::string_view text) const;
  bool matches_large(std::string_view text) const;

  // Automata of at most this many nodes run on one machine word, with the set of
  // nodes reachable without consuming precomputed per node; larger ones use lists.
  static constexpr std::size_t kSmallNodes = 64;

  std::string text_;
  GlobOptions options_;
  // No wildcard, class or group: the text comparison decides and there is no automaton.
  bool literal_ = false;
  std::string literal_text_;  // each character folded when case-insensitive
  bool literal_ascii_ = false;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> split_targets_;
  std::vector<Class> classes_;
  std::vector<std::uint64_t> closures_;  // small automata only
};

// The glob of one path component (UTF-8 text without '/'): case-sensitive, a backslash
// is an ordinary character.
class ComponentGlob {
 public:
  static std::expected<ComponentGlob, GlobError> compile(std::string_view text);

  bool matches(std::string_view component) const { return glob_.matches(component); }
  const std::string& text() const { return glob_.text(); }

 private:
  explicit ComponentGlob(Glob glob) : glob_(std::move(glob)) {}
  Glob glob_;
};

}  // namespace burrowkit::policy
