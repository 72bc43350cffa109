// Expansion of a deny glob into the host paths it covers, since Bubblewrap can only
// mount concrete paths: a bounded, depth-first walk from the pattern's literal start
// directories, following directory links but never re-entering a directory already on
// the walk path.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "burrowkit/compose/effective_filesystem.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/policy/pattern.hpp"

namespace burrowkit::linux_backend::glob {

// Paths recorded by one expansion, lexical matches and their canonical forms together.
inline constexpr std::size_t kMatchLimit = 8192;
// Directory entries read by one expansion, over all its start directories.
inline constexpr std::size_t kEntryLimit = 100000;

// Path to flag: true when the path itself matched the pattern, false when it is only
// where a match really lives (its canonical form). Ordered by component.
using GlobMatches = std::map<std::string, bool, ComponentOrder>;

// `max_depth` counts levels below a start directory; nothing means unbounded. A start
// directory that does not exist contributes nothing; one that is "/" (or not absolute)
// is refused before anything is read.
std::expected<GlobMatches, LinuxBackendError> expand(const policy::PathPattern& pattern,
                                                     const compose::EffectivePathContext& context,
                                                     std::optional<std::size_t> max_depth);

}  // namespace burrowkit::linux_backend::glob
