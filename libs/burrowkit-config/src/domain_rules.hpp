// The domain rules of a loaded document, compiled once per distinct pattern text and
// access while loading. Every resolution merges copies of the document's own patterns,
// so it finds each merged rule here and shares its compiled matcher instead of
// normalizing and compiling the pattern again for every profile.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "burrowkit/policy/network.hpp"

namespace burrowkit::config::detail {

class DomainRules {
 public:
  void reserve(std::size_t count) { rules_.reserve(count); }

  // Creates the rule for `pattern` and `access` unless that was tried before. The table
  // keeps a view of `pattern`, which must outlive it. A pattern that fails is remembered
  // as failed, so that building the policy meets the failure itself, with its own text.
  void add(std::string_view pattern, policy::NetworkAccess access);

  // The rule created for `pattern` and `access`; null when none was (never tried, or
  // the pattern is refused).
  const policy::DomainRule* find(std::string_view pattern, policy::NetworkAccess access) const;

 private:
  struct Slot {
    bool tried = false;
    std::optional<policy::DomainRule> rule;
  };
  static std::size_t index(policy::NetworkAccess access) {
    return access == policy::NetworkAccess::Deny ? 1 : 0;
  }

  std::unordered_map<std::string_view, std::array<Slot, 2>> rules_;
};

}  // namespace burrowkit::config::detail
