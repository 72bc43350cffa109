// Building the sandbox policy of a resolved profile from its merged `filesystem`,
// `network` and `local_ipc` sections: defaults for absent sections and keys, the checks of
// which rule keys go with which target, and the policy model's own builders, whose
// refusals become `invalid_policy` errors naming the profile.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/policy/network.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::config::detail {
class DomainRules;
}

namespace burrowkit::config::policy_builder {

// The validated policy, or the first error. Errors carry no context. `known` holds domain
// rules compiled earlier (a loaded document's); a rule not found there is created from
// its pattern.
std::expected<policy::SandboxPolicy, ConfigError> build_policy(
    const std::optional<RawFilesystem>& filesystem, const std::optional<RawNetwork>& network,
    const std::optional<RawLocalIpc>& local_ipc, std::string_view profile,
    const detail::DomainRules* known = nullptr);

// The selector a target and path name; shape errors are reported under `field`.
std::expected<policy::PathSelector, ConfigError> build_selector(
    RawFilesystemTarget target, const std::optional<std::string>& path, std::string_view profile,
    std::string_view field);

// The network half of `build_policy`, validated.
std::expected<policy::NetworkPolicy, ConfigError> build_network(
    const std::optional<RawNetwork>& network, const std::optional<RawLocalIpc>& local_ipc,
    std::string_view profile, const detail::DomainRules* known = nullptr);

}  // namespace burrowkit::config::policy_builder
