// Resolving one named profile of a loaded `Config` for a platform: the inheritance chain
// is walked depth first, each profile and its platform override merged in order, and the
// merged sections built into a policy, an optional command, gateway settings, roots and
// approval settings. Pure: reads the `Config`, keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/command/command.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/proxy/gateway_config.hpp"

namespace burrowkit::config {

struct ResolvedProfile {
  ProfileSourceContext source;
  // The merged roots set to true, in byte order; relative ones are resolved later
  // against the runtime context.
  std::vector<std::string> workspace_roots;
  std::vector<std::string> executable_roots;
  policy::SandboxPolicy policy;
  std::optional<std::string> description;
  // None when no profile of the chain describes a command.
  std::optional<command::CommandRequest> command;
  proxy::GatewayConfig gateway;
  permissions::PermissionMode approval_mode = permissions::PermissionMode::Disabled;
  std::uint64_t approval_timeout_ms = 10000;  // never zero
  permissions::ApprovalPersistence approval_persistence = permissions::ApprovalPersistence::Session;
};

namespace resolve {

// The program and arguments joined by single blanks, invalid UTF-8 shown as U+FFFD; no
// quoting, since the text is only shown.
std::string display_command(const command::CommandSpec& command);

}  // namespace resolve

}  // namespace burrowkit::config
