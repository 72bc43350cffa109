// Workspace-root containment shared by composition and path-context binding.
#pragma once

#include <string>
#include <vector>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::compose {

// Whether `root` lies within (or is) one of `bounds`, lexically.
inline bool lies_within_any(const std::string& root, const std::vector<std::string>& bounds) {
  for (const std::string& bound : bounds) {
    if (path::is_within(root, bound)) return true;
  }
  return false;
}

}  // namespace burrowkit::compose
