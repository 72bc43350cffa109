#include "launch_grants.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace burrowkit::runtime {

bool spend_launch_grant(const permissions::PermissionGrant& grant) {
  // The spent mark lives with the issue, so it goes when the last copy of the grant does.
  if (grant.issue) return grant.issue->take_launch();
  // A grant built by hand has no issue to tell it from an equal one: equal values are
  // taken for one grant.
  static std::mutex mutex;
  // Keyed by what tells grants apart at a glance; equal keys are compared whole.
  static std::map<std::pair<std::string, std::uint64_t>, std::vector<permissions::PermissionGrant>>
      spent;
  std::lock_guard lock(mutex);
  auto& same_key = spent[{grant.request_digest, grant.issued_at}];
  if (std::ranges::find(same_key, grant) != same_key.end()) return false;
  same_key.push_back(grant);
  return true;
}

}  // namespace burrowkit::runtime
