/*
 * Turns a sandbox's network requirements into a helper network mode and builds what the launch
 * passes on: namespace-isolation arguments, a check on the helper's program path and the helper's
 * environment. The chosen mode drives `isolates_network` and `helper_environment`, so both must be
 * given the same mode.
 */
#include "burrowkit/linux_backend/launch_plan.hpp"

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend {

using channel::HelperNetworkMode;

// An External mode is refused outright, Disabled needs no rule inspection, and only Enabled falls
// through to pick a filtering mode from the rules.
std::expected<HelperNetworkMode, LinuxBackendError> helper_network_mode(
    const compose::NetworkRequirements& needs) {
  switch (needs.mode) {
    case policy::NetworkMode::External:
      return std::unexpected(
          LinuxBackendError::unsupported_capability(backend::BackendCapability::NetworkExternal));
    case policy::NetworkMode::Disabled:
      return HelperNetworkMode::Disabled;
    case policy::NetworkMode::Enabled:
      break;
  }
  // Any domain, local-address or resolved-target rule needs the proxy; for example, domain rules
  // plus Unix deny rules give ProxyWithUnix.
  const bool proxy =
      needs.domain_rules || needs.local_address_restrictions || needs.resolved_targets;
  const bool unix_rules = needs.local_ipc_rules || needs.local_ipc_deny_rules;
  if (proxy) {
    if (unix_rules) return HelperNetworkMode::ProxyWithUnix;
    if (needs.local_ipc_isolation) return HelperNetworkMode::Proxy;
    // Without Unix-socket isolation the command could reach around the gateway.
    return std::unexpected(
        LinuxBackendError::unsupported_network_combination(NetworkCombinationError()));
  }
  if (unix_rules) return HelperNetworkMode::DirectWithUnix;
  if (needs.local_ipc_isolation) return HelperNetworkMode::DirectWithoutUnix;
  return HelperNetworkMode::Unfiltered;
}

// True for Disabled and for every gateway mode; this result is the flag to pass to
// `namespace_args`.
bool isolates_network(HelperNetworkMode mode) {
  return mode == HelperNetworkMode::Disabled || channel::uses_gateway(mode);
}

std::vector<std::string> namespace_args(bool isolate_network) {
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-user",
                                   "--unshare-pid",     "--unshare-ipc", "--as-pid-1",
                                   "--cap-drop",        "ALL",           "--disable-userns"};
  // The network namespace is unshared only when asked, so an unfiltered sandbox keeps the host's
  // network.
  if (isolate_network) args.emplace_back("--unshare-net");
  return args;
}

bool names_helper_path(std::string_view program) {
  return path::paths_equal(program, channel::kHelperPath);
}

std::vector<std::string> helper_environment(int auth_fd, HelperNetworkMode mode,
                                            bool restricted_filesystem,
                                            std::uint64_t gateway_connection_limit) {
  const auto variable = [](std::string_view name, std::string_view value) {
    return std::string(name) + "=" + std::string(value);
  };
  std::vector<std::string> environment = {
      variable(channel::kAuthFdVariable, std::to_string(auth_fd))};
  // Unfiltered with a restricted filesystem gets the hardening flag but not the
  // unrestricted-filesystem flag; a filtered mode without filesystem restriction gets both.
  if (mode != HelperNetworkMode::Unfiltered || restricted_filesystem) {
    environment.push_back(variable(channel::kHardeningRequiredVariable, "1"));
  }
  if (mode != HelperNetworkMode::Unfiltered && !restricted_filesystem) {
    environment.push_back(variable(channel::kUnrestrictedFilesystemVariable, "1"));
  }
  // A mode with no string form adds no mode variable.
  if (auto value = channel::to_string(mode)) {
    environment.push_back(variable(channel::kNetworkModeVariable, *value));
  }
  // Socket path and connection limit are passed only for modes that route through the gateway.
  if (channel::uses_gateway(mode)) {
    environment.push_back(variable(channel::kGatewaySocketVariable, channel::kGatewaySocketPath));
    environment.push_back(variable(channel::kGatewayConnectionLimitVariable,
                                   std::to_string(gateway_connection_limit)));
  }
  return environment;
}

}  // namespace burrowkit::linux_backend
