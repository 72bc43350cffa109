/*
 * Builds the areas from the given places: "/" is dropped, the lookup holds only the names as
 * given, and the opening list also gets each area's canonical form where it differs.
 */
#include "sandbox_areas.hpp"

#include <algorithm>
#include <iterator>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend::filesystem {

SandboxAreas::SandboxAreas(const std::vector<std::string>& places) {
  std::copy_if(places.begin(), places.end(), std::back_inserter(named_),
               [](const std::string& place) { return !path::paths_equal(place, "/"); });
  resolved_ = named_;
  lookup_ = path::RootSet(named_);
  for (const std::string& area : named_) {
    // An area that cannot be canonicalized is kept only as named.
    if (auto resolved = canonicalize(area); resolved && !path::paths_equal(*resolved, area)) {
      resolved_.push_back(std::move(*resolved));
    }
  }
}

}  // namespace burrowkit::linux_backend::filesystem
