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

#include "burrowkit/policy/glob.hpp"
#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

// A glob over host text or one label: case-insensitive by Unicode case folding,
// backslash escapes on, `*` and `?` matching dots too (see `Glob`).
class DomainGlob {
 public:
  // Fails for an unclosed class or group, a stray '}', a nested group, a reversed range,
  // a dangling backslash or text that is not UTF-8.
  static std::expected<DomainGlob, GlobError> compile(std::string_view pattern);

  bool matches(std::string_view text) const { return glob_.matches(text); }
  const std::string& source() const { return glob_.text(); }

 private:
  explicit DomainGlob(Glob glob) : glob_(std::move(glob)) {}
  Glob glob_;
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
