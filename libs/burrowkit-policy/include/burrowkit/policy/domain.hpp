// Domain patterns: their canonical text (also the merge key of domain rules in the
// configuration), their compiled matchers, and the canonical form of a host name that
// a decision is asked about.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

// A case-insensitive glob over host text or one label: `*` (any run, dots included),
// `?`, `[...]` classes (`!` or `^` negates, `a-z` ranges), `{a,b}` alternatives (not
// nested; empty alternatives are dropped) and backslash escapes. Matching simulates
// the compiled automaton over all states at once, so its cost is bounded by the text
// length times the pattern length, whatever the pattern.
class DomainGlob {
 public:
  // Nothing for an unclosed class or group, a stray '}', a nested group, a reversed
  // range, a dangling backslash or text that is not UTF-8.
  static std::optional<DomainGlob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  enum class Op : std::uint8_t { Char, AnyChar, Class, Star, Split, Jump, Match };
  struct Instruction {
    Op op;
    char32_t ch;      // Char: the folded character
    std::uint32_t x;  // Class: class index; Split, Jump: target
    std::uint32_t y;  // Split: second target
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };
  friend class DomainGlobCompiler;

  bool matches_program(std::string_view text) const;

  std::string source_;
  // Set when the pattern has no wildcard, class or group: matching is then a
  // case-insensitive comparison with this text.
  std::optional<std::string> literal_;
  std::vector<Instruction> program_;
  std::vector<CharClass> classes_;
};

// The compiled form of one canonical domain pattern.
class DomainMatcher {
 public:
  enum class Kind { Any, Glob, Labels };

  static DomainMatcher any();
  static DomainMatcher glob(DomainGlob glob);
  // One matcher per label of the suffix, left to right.
  static DomainMatcher labels(std::vector<DomainGlob> labels, bool include_apex);

  Kind kind() const { return kind_; }
  // The whole-host glob (Glob only).
  const DomainGlob& whole_host() const { return globs_.front(); }
  // The label matchers (Labels only).
  const std::vector<DomainGlob>& label_matchers() const { return globs_; }
  bool include_apex() const { return include_apex_; }

  // Whether a canonical host (from `network::normalize_domain`) matches. A Labels
  // matcher with k labels compares the host's rightmost k labels; the host must have
  // more labels, or exactly k when the apex is included. The zone of an IP literal
  // host is no name: only a glob written as an IP literal sees it, every other glob
  // sees the address alone.
  bool matches(std::string_view host) const;

 private:
  DomainMatcher(Kind kind, std::vector<DomainGlob> globs, bool include_apex)
      : kind_(kind), globs_(std::move(globs)), include_apex_(include_apex) {}

  Kind kind_;
  std::vector<DomainGlob> globs_;
  bool include_apex_ = false;
  bool names_address_ = false;  // a Glob written as an IP literal
};

namespace network {

// The canonical pattern: trimmed, a "*." or "**." prefix kept, the rest normalized as
// a host ('**.A.B.:8443' gives '**.a.b'). Fails with `InvalidDomainPattern` carrying
// the trimmed text.
std::expected<std::string, PolicyError> normalize_domain_pattern(std::string_view text);

// Whether a candidate canonical pattern is acceptable.
bool valid_domain_pattern(std::string_view candidate);

std::expected<DomainMatcher, PolicyError> compile_domain_matcher(std::string_view pattern);

// The label matchers of a suffix; a failure names the whole `pattern`.
std::expected<std::vector<DomainGlob>, PolicyError> compile_domain_labels(std::string_view suffix,
                                                                          std::string_view pattern);

// The canonical host name or IP literal of a host that a decision is asked about.
// Wildcards and malformed names fail with `InvalidDomainPattern`; errors of the name
// checks carry the text as passed in.
std::expected<std::string, PolicyError> normalize_domain(std::string_view host);

}  // namespace network
}  // namespace burrowkit::policy
