// What a loaded `Config` holds: the document text, the raw profiles, and what the load
// checks learnt that resolution needs again: each profile's parents by position, the
// key numbers of its keyed entries and the compiled domain rules. Built once while loading, then
// only read, from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/config/source_location.hpp"
#include "domain_rules.hpp"
#include "merge_ids.hpp"

namespace burrowkit::config {

struct LoadedProfile {
  static constexpr std::uint32_t kUnknown = UINT32_MAX;

  const std::string* name;
  const RawProfile* profile;
  // The position of each parent in `inherits`; kUnknown for a name no profile has.
  std::vector<std::uint32_t> parents;
  // Key numbers under the path semantics of every platform but Windows: the profile's
  // own sections, and its linux and macos overrides (empty when absent).
  detail::SectionIds ids;
  std::array<detail::SectionIds, 2> override_ids;
};

struct Config::State {
  SourceDocument document;
  std::optional<std::string> default_profile;
  std::map<std::string, RawProfile> profiles;
  // In the order of `profiles`.
  std::vector<LoadedProfile> loaded;
  // Every domain rule the profiles and their overrides write, compiled.
  detail::DomainRules domain_rules;

  // The position of the profile named `name` in `loaded`, or kUnknown.
  std::uint32_t find(std::string_view name) const;
};

}  // namespace burrowkit::config
