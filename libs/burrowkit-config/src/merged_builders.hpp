// Building from a merged profile's views (`ProfileMerger::view`) without copying the
// merged entries first. The builders are written once for raw sections and for views,
// whose lists hold pointers to the entries: `entry` reads either.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/merge.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"

namespace burrowkit::command {
class CommandRequest;
}

namespace burrowkit::config {

namespace detail {

class DomainRules;

template <class T>
const T& entry(const T& value) {
  return value;
}
template <class T>
const T& entry(const T* value) {
  return *value;
}

}  // namespace detail

namespace policy_builder {

std::expected<policy::SandboxPolicy, ConfigError> build_policy(const detail::MergedProfile& merged,
                                                               std::string_view profile,
                                                               const detail::DomainRules* known);

}  // namespace policy_builder

namespace command_builder {

std::expected<std::optional<command::CommandRequest>, ConfigError> build_command(
    const detail::MergedProfile& merged, std::string_view profile);

}  // namespace command_builder

}  // namespace burrowkit::config
