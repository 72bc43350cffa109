// Sandbox policy building.
#include "burrowkit/config/build_policy.hpp"

#include <utility>

#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/local_ipc.hpp"
#include "burrowkit/policy/pattern.hpp"
#include "domain_rules.hpp"
#include "merged_builders.hpp"

namespace burrowkit::config::policy_builder {

namespace {

// The target kinds fall into three groups: path scopes need a path, location scopes refuse one,
// and globs need a pattern.
enum class TargetGroup { PathScope, LocationScope, Glob };

TargetGroup group_of(RawFilesystemTarget target) {
  switch (target) {
    case RawFilesystemTarget::Absolute:
    case RawFilesystemTarget::Workspace:
      return TargetGroup::PathScope;
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob:
      return TargetGroup::Glob;
    case RawFilesystemTarget::WorkspaceRoot:
    case RawFilesystemTarget::Root:
    case RawFilesystemTarget::Minimal:
    case RawFilesystemTarget::Tmpdir:
    case RawFilesystemTarget::SlashTmp:
      return TargetGroup::LocationScope;
  }
  // Reached only for a value outside the listed targets, which is treated as a location scope.
  return TargetGroup::LocationScope;
}

// Unwraps a policy model result, turning its refusal into `invalid_policy`.
template <class T>
std::expected<T, ConfigError> checked(std::expected<T, policy::PolicyError> result,
                                      std::string_view profile) {
  if (!result) {
    return std::unexpected(
        ConfigError::invalid_policy(std::string(profile), std::move(result.error())));
  }
  return std::move(*result);
}

// A policy model refusal as `invalid_policy`, for the builders that work in place.
std::unexpected<ConfigError> refused(policy::PolicyError error, std::string_view profile) {
  return std::unexpected(ConfigError::invalid_policy(std::string(profile), std::move(error)));
}

// Glob targets need a pattern and forbid `path` and `missing_path`. Scope targets forbid a
// pattern, and `build_selector` checks their path. The path check comes first, so a glob with a
// path and no pattern is reported on `path`.
std::expected<policy::FilesystemRule, ConfigError> build_rule(const RawFilesystemRule& raw,
                                                              std::string_view profile) {
  // Both branches store the result of `from_target` here, so it can be checked in one place below.
  std::optional<std::expected<policy::FilesystemRule, policy::PolicyError>> rule;
  if (group_of(raw.target) == TargetGroup::Glob) {
    if (raw.path) {
      return std::unexpected(
          error::invalid_value(profile, "filesystem.rules.path", "not allowed for a glob target"));
    }
    if (!raw.pattern) {
      return std::unexpected(
          error::invalid_value(profile, "filesystem.rules.pattern", "value is required"));
    }
    auto pattern =
        policy::PathPattern::create(*raw.pattern, raw.target == RawFilesystemTarget::AbsoluteGlob);
    if (!pattern) return refused(std::move(pattern.error()), profile);
    // This is checked after the pattern is created, so an invalid pattern is reported before a
    // stray `missing_path`.
    if (raw.missing_path) {
      return std::unexpected(error::invalid_value(profile, "filesystem.rules.missing_path",
                                                  "not allowed for a glob target"));
    }
    rule.emplace(policy::FilesystemRule::from_target(std::move(*pattern), raw.access));
  } else {
    if (raw.pattern) {
      return std::unexpected(error::invalid_value(profile, "filesystem.rules.pattern",
                                                  "not allowed for a scope target"));
    }
    auto selector = build_selector(raw.target, raw.path, profile, "filesystem.rules.path");
    if (!selector) return std::unexpected(std::move(selector.error()));
    rule.emplace(policy::FilesystemRule::from_target(std::move(*selector), raw.access));
  }

  if (!*rule) return refused(std::move(rule->error()), profile);
  policy::FilesystemRule& built = **rule;
  // `missing_path` is applied only when it is given; otherwise the value set by `from_target`
  // stays.
  if (raw.missing_path) built.missing_path = *raw.missing_path;
  // Subpaths go through `build_selector`, so a glob target there is refused as an unsupported
  // selector.
  for (const RawSelector& subpath : raw.read_only_subpaths) {
    auto selector = build_selector(subpath.target, subpath.path, profile,
                                   "filesystem.rules.read_only_subpaths");
    if (!selector) return std::unexpected(std::move(selector.error()));
    if (auto added = built.add_read_only_subpath(std::move(*selector)); !added) {
      return refused(std::move(added.error()), profile);
    }
  }
  return std::move(built);
}

// `Section` is a raw filesystem section or its merged view, whose lists hold pointers.
template <class Section>
std::expected<policy::FilesystemPolicy, ConfigError> build_filesystem(
    const std::optional<Section>& section, std::string_view profile) {
  // Either an absent section or an unset mode gives a restricted policy.
  const std::optional<policy::FilesystemMode> mode = section ? section->mode : std::nullopt;
  policy::FilesystemPolicy policy =
      mode == policy::FilesystemMode::Unrestricted ? policy::FilesystemPolicy::unrestricted()
      : mode == policy::FilesystemMode::External   ? policy::FilesystemPolicy::external()
                                                   : policy::FilesystemPolicy::restricted();
  // With no section, the base policy is returned without the final `validate` call.
  if (!section) return policy;

  policy.rules.reserve(section->rules.size());
  for (const auto& raw : section->rules) {
    // Rules are added in their listed order, and `add_rule` can refuse a rule, for example because
    // of how it relates to rules already added.
    auto rule = build_rule(detail::entry(raw), profile);
    if (!rule) return std::unexpected(std::move(rule.error()));
    if (auto added = policy.add_rule(std::move(*rule)); !added) {
      return refused(std::move(added.error()), profile);
    }
  }
  for (const auto& path : section->additional_protected_paths) {
    if (auto added = policy.add_additional_protected_relative_path(detail::entry(path)); !added) {
      return refused(std::move(added.error()), profile);
    }
  }
  // Git writes are allowed only when the flag is set and equal to true.
  if (section->security && section->security->dangerously_allow_git_write == true) {
    policy = std::move(policy).dangerously_allow_git_write();
  }
  // A depth of zero is refused here, before the policy model is asked to apply it.
  if (section->glob_scan_max_depth) {
    if (*section->glob_scan_max_depth == 0) {
      return std::unexpected(error::invalid_value(profile, "filesystem.glob_scan_max_depth",
                                                  "must be greater than zero"));
    }
    auto limited =
        checked(std::move(policy).with_glob_scan_max_depth(*section->glob_scan_max_depth), profile);
    // `limited` already has this function's result type, so its error is returned as it is.
    if (!limited) return limited;
    policy = std::move(*limited);
  }
  if (auto valid = policy.validate(); !valid) {
    return std::unexpected(ConfigError::invalid_policy(std::string(profile), valid.error()));
  }
  return policy;
}

}  // namespace

// The first switch enforces what each group requires of `path`, and the second builds the
// selector. So `*path` is read only for path scopes, whose path has just been checked to be
// present.
std::expected<policy::PathSelector, ConfigError> build_selector(
    RawFilesystemTarget target, const std::optional<std::string>& path, std::string_view profile,
    std::string_view field) {
  switch (group_of(target)) {
    case TargetGroup::PathScope:
      if (!path) return std::unexpected(error::invalid_value(profile, field, "path is required"));
      break;
    case TargetGroup::LocationScope:
      if (path) {
        return std::unexpected(
            error::invalid_value(profile, field, "path is not allowed for this target"));
      }
      break;
    case TargetGroup::Glob:
      return std::unexpected(error::invalid_value(
          profile, field, "unsupported selector " + std::string(debug_name(target))));
  }
  switch (target) {
    case RawFilesystemTarget::Absolute:
      return checked(policy::PathSelector::absolute(*path), profile);
    case RawFilesystemTarget::Workspace:
      return checked(policy::PathSelector::workspace(*path), profile);
    case RawFilesystemTarget::WorkspaceRoot:
      return policy::PathSelector::workspace_root();
    case RawFilesystemTarget::Root:
      return policy::PathSelector::root();
    case RawFilesystemTarget::Minimal:
      return policy::PathSelector::minimal();
    case RawFilesystemTarget::Tmpdir:
      return policy::PathSelector::tmpdir();
    case RawFilesystemTarget::SlashTmp:
      return policy::PathSelector::slash_tmp();
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob:
      break;
  }
  // Unreachable after the group check, which returns for every glob target. It reports an
  // invariant error instead of building a selector.
  return std::unexpected(ConfigError::profile_resolution_invariant("glob selector not refused"));
}

namespace {

template <class Network, class LocalIpc>
std::expected<policy::NetworkPolicy, ConfigError> build_network_sections(
    const std::optional<Network>& network, const std::optional<LocalIpc>& local_ipc,
    std::string_view profile, const detail::DomainRules* known) {
  // The mode decides the base policy. `External` gives external. `Enabled`, or no mode together
  // with at least one local Unix socket, gives enabled. Anything else gives disabled. For example,
  // no network section and `local_ipc.unix_sockets = ["/run/a.sock"]` gives an enabled policy with
  // restricted Unix sockets; named pipes alone do not enable the network.
  const std::optional<policy::NetworkMode> mode = network ? network->mode : std::nullopt;
  const bool local_sockets = local_ipc && !local_ipc->unix_sockets.empty();
  policy::NetworkPolicy policy = policy::NetworkPolicy::disabled();
  if (mode == policy::NetworkMode::External) {
    policy = policy::NetworkPolicy::external();
  } else if (mode == policy::NetworkMode::Enabled || (!mode && local_sockets)) {
    policy = policy::NetworkPolicy::enabled();
    // The `unix_socket_mode` set here can still be replaced by the network section's own setting
    // just below.
    if (local_sockets) policy.unix_socket_mode = policy::UnixSocketMode::Restricted;
  }

  if (network) {
    if (network->domain_mode) policy.domain_mode = *network->domain_mode;
    if (network->unix_socket_mode) policy.unix_socket_mode = *network->unix_socket_mode;
    if (network->local_network_access) {
      // Any value other than `Allow` turns local network access off.
      policy.local_network_access = *network->local_network_access == policy::NetworkAccess::Allow;
    }
    for (const auto& entry : network->domains) {
      const RawDomainRule& rule = detail::entry(entry);
      // When `known` is given and holds a rule compiled at load for this pattern and access, that
      // rule is reused; otherwise the pattern is compiled here. `known` may be null.
      const policy::DomainRule* compiled = known ? known->find(rule.pattern, rule.access) : nullptr;
      auto added =
          compiled ? policy.add_domain(*compiled) : policy.add_domain(rule.pattern, rule.access);
      if (!added) return refused(std::move(added.error()), profile);
    }
    for (const auto& entry : network->unix_sockets) {
      const RawUnixSocketRule& rule = detail::entry(entry);
      auto added = checked(std::move(policy).with_unix_socket(rule.path, rule.access), profile);
      if (!added) return added;
      policy = std::move(*added);
    }
  }
  if (local_ipc) {
    // Every local IPC endpoint is added with `Allow`. The lambda assigns the new policy back to
    // the `policy` it captured by reference.
    auto add_endpoint = [&](std::expected<policy::LocalIpcEndpoint, policy::PolicyError> endpoint)
        -> std::expected<void, ConfigError> {
      auto checked_endpoint = checked(std::move(endpoint), profile);
      if (!checked_endpoint) return std::unexpected(std::move(checked_endpoint.error()));
      auto added = checked(std::move(policy).with_local_ipc(std::move(*checked_endpoint),
                                                            policy::NetworkAccess::Allow),
                           profile);
      if (!added) return std::unexpected(std::move(added.error()));
      policy = std::move(*added);
      return {};
    };
    // Unix sockets are added before named pipes, each in listed order, and the first refusal ends
    // the build.
    for (const auto& path : local_ipc->unix_sockets) {
      if (auto added = add_endpoint(policy::LocalIpcEndpoint::unix_socket(detail::entry(path)));
          !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    for (const auto& name : local_ipc->named_pipes) {
      if (auto added =
              add_endpoint(policy::LocalIpcEndpoint::windows_named_pipe(detail::entry(name)));
          !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  if (auto valid = policy.validate(); !valid) {
    return std::unexpected(ConfigError::invalid_policy(std::string(profile), valid.error()));
  }
  return policy;
}

template <class Filesystem, class Network, class LocalIpc>
std::expected<policy::SandboxPolicy, ConfigError> build_policy_sections(
    const std::optional<Filesystem>& filesystem, const std::optional<Network>& network,
    const std::optional<LocalIpc>& local_ipc, std::string_view profile,
    const detail::DomainRules* known) {
  // The filesystem half is built first, so when both halves are invalid, the filesystem error is
  // the one reported.
  auto filesystem_policy = build_filesystem(filesystem, profile);
  if (!filesystem_policy) return std::unexpected(std::move(filesystem_policy.error()));
  auto network_policy = build_network_sections(network, local_ipc, profile, known);
  if (!network_policy) return std::unexpected(std::move(network_policy.error()));
  // Each half was validated as it was built, and validating the whole is validating
  // both halves: there is nothing left to check.
  return policy::SandboxPolicy{std::move(*filesystem_policy), std::move(*network_policy)};
}

}  // namespace

// `build_network` and both `build_policy` overloads are thin entry points over the templates: two
// take raw sections, and one takes the merged profile's sections.
std::expected<policy::NetworkPolicy, ConfigError> build_network(
    const std::optional<RawNetwork>& network, const std::optional<RawLocalIpc>& local_ipc,
    std::string_view profile, const detail::DomainRules* known) {
  return build_network_sections(network, local_ipc, profile, known);
}

std::expected<policy::SandboxPolicy, ConfigError> build_policy(
    const std::optional<RawFilesystem>& filesystem, const std::optional<RawNetwork>& network,
    const std::optional<RawLocalIpc>& local_ipc, std::string_view profile,
    const detail::DomainRules* known) {
  return build_policy_sections(filesystem, network, local_ipc, profile, known);
}

std::expected<policy::SandboxPolicy, ConfigError> build_policy(const detail::MergedProfile& merged,
                                                               std::string_view profile,
                                                               const detail::DomainRules* known) {
  return build_policy_sections(merged.filesystem, merged.network, merged.local_ipc, profile, known);
}

}  // namespace burrowkit::config::policy_builder
