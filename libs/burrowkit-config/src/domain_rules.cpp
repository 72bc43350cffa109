// The table of a loaded document's compiled domain rules.
#include "domain_rules.hpp"

#include <utility>

namespace burrowkit::config::detail {

void DomainRules::add(std::string_view pattern, policy::NetworkAccess access) {
  // `operator[]` creates both slots of a new pattern, so a pattern whose creation fails still
  // takes an entry.
  Slot& slot = rules_[pattern][index(access)];
  if (slot.tried) return;
  slot.tried = true;
  // On failure `rule` stays empty while `tried` is set, so `find` returns null and a repeated
  // `add` does not try again.
  if (auto rule = policy::DomainRule::create(pattern, access)) slot.rule = std::move(*rule);
}

const policy::DomainRule* DomainRules::find(std::string_view pattern,
                                            policy::NetworkAccess access) const {
  const auto found = rules_.find(pattern);
  if (found == rules_.end()) return nullptr;
  const Slot& slot = found->second[index(access)];
  return slot.rule ? &*slot.rule : nullptr;
}

}  // namespace burrowkit::config::detail
