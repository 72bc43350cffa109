#include "sandbox_areas.hpp"

#include <algorithm>
#include <iterator>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend::filesystem {

SandboxAreas::SandboxAreas(const std::vector<std::string>& places) {
  std::copy_if(places.begin(), places.end(), std::back_inserter(named_),
               [](const std::string& place) { return !path::paths_equal(place, "/"); });
  resolved_ = named_;
  for (const std::string& area : named_) {
    if (auto resolved = canonicalize(area); resolved && !path::paths_equal(*resolved, area)) {
      resolved_.push_back(std::move(*resolved));
    }
  }
}

ViewStep SandboxAreas::step(ViewStep::Kind kind, const std::string& path) const {
  const std::vector<std::string> prefixes = path_prefixes(path);
  std::size_t named = prefixes.size() - 1;
  for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
    const bool area = std::any_of(named_.begin(), named_.end(), [&](const std::string& place) {
      return path::paths_equal(prefixes[i], place);
    });
    if (area) {
      named = i + 1;
      break;
    }
  }
  ViewStep step;
  step.kind = kind;
  step.path = path;
  step.named = prefixes[named - 1];
  const auto names = path::split_components(path);
  for (std::size_t i = named; i < names.size(); ++i) step.below.emplace_back(names[i].bytes);
  return step;
}

}  // namespace burrowkit::linux_backend::filesystem
