// Launch plans: the permission request a composed sandbox implies, paired with that
// sandbox, and what is needed to compose a narrower or a wider one later. Also the
// translation of a policy into capability texts, which grants, narrowing, escalation and
// the Python module all read, so the texts must never change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/compose/ceiling.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/preflight_error.hpp"

namespace burrowkit::preflight {

// Endpoint texts that stand for a whole class of access rather than one destination.
inline constexpr std::string_view kNetworkEnabled = "network://enabled";
inline constexpr std::string_view kUnixSocketsEnabled = "unix://enabled";
inline constexpr std::string_view kLocalNetwork = "network://local";
// The path text of both capabilities of an unrestricted filesystem.
inline constexpr std::string_view kFilesystemUnrestricted = "filesystem://unrestricted";
// Prefixes of the endpoint texts of local IPC.
inline constexpr std::string_view kUnixSocketPrefix = "unix:";
inline constexpr std::string_view kNamedPipePrefix = "pipe:";

// The identity half of a permission request, unchecked until a request is built from it.
struct PreflightIdentity {
  std::string tool_id;
  std::string tool_version;
  std::string manifest_digest;
  std::string config_digest;
  permissions::PlatformId platform = permissions::PlatformId::Linux;
  std::string architecture;

  static PreflightIdentity create(std::string tool_id, std::string tool_version,
                                  std::string manifest_digest, std::string config_digest,
                                  permissions::PlatformId platform, std::string architecture);
  // The identity fields of `request`.
  static PreflightIdentity of(const permissions::PermissionRequest& request);
};

// Copies of the inputs a plan's sandbox was composed from. Copying shares the ceiling's
// external-owner proof, as a copy of the ceiling does.
struct NarrowingInputs {
  policy::SandboxPolicy policy;
  policy::PathResolutionContext context;
  command::EnvironmentSpec environment;
  compose::PolicyCeiling ceiling;
  // As the composed sandbox records them (normalized); absent when none were requested.
  std::optional<std::vector<std::string>> workspace_roots;
};

class AuthorizedPlan;
class PermissionEscalationPlan;

// A plan is a plain value; copies share the sandbox's identity, so a path context bound
// to one plan's sandbox is valid with any copy.
class PreflightPlan {
 public:
  // A plan without narrowing inputs: it can be authorized by a full grant only and
  // cannot be escalated.
  static std::expected<PreflightPlan, PreflightError> from_policy(
      const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
      compose::EffectiveSandbox sandbox, PreflightIdentity identity);
  // The caller passes the policy, context, environment and ceiling it composed the
  // sandbox from.
  static std::expected<PreflightPlan, PreflightError> from_policy_with_ceiling(
      const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
      compose::EffectiveSandbox sandbox, const command::EnvironmentSpec& environment,
      const compose::PolicyCeiling& ceiling, PreflightIdentity identity);

  // Adds a child-process capability for `program`; the request, and so its digest,
  // changes, and a grant for the unbound request no longer matches.
  std::expected<PreflightPlan, PreflightError> with_process_program(std::string program) &&;

  const permissions::PermissionRequest& request() const { return request_; }
  const compose::EffectiveSandbox& sandbox() const { return sandbox_; }
  const std::optional<NarrowingInputs>& narrowing() const { return narrowing_; }

  PreflightPlan clone() const { return *this; }

  // Whether `grant` lets this plan launch, and with which sandbox: the plan's own for a
  // grant of everything requested, a narrower one composed anew for a grant of less.
  // The plan itself never changes.
  std::expected<AuthorizedPlan, PreflightError> authorize(permissions::PermissionGrant grant) const;

  // A plan for a new, wider sandbox that holds this plan's capabilities plus
  // `additional`, with the escalation request a trusted host approves for it. Escalate
  // from what was authorized (`AuthorizedPlan::request_escalation`) whenever a grant was
  // given: a plan's own request may hold capabilities the grant left out.
  std::expected<PermissionEscalationPlan, PreflightError> request_escalation(
      permissions::PermissionSet additional, std::string reason) const;

 private:
  PreflightPlan(permissions::PermissionRequest request, compose::EffectiveSandbox sandbox)
      : request_(std::move(request)), sandbox_(std::move(sandbox)) {}

  // A plan for `policy` composed anew under this plan's ceiling, environment and
  // workspace roots, with this plan's identity and child processes. Needs narrowing
  // inputs.
  std::expected<PreflightPlan, PreflightError> successor(
      const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context) const;

  permissions::PermissionRequest request_;
  compose::EffectiveSandbox sandbox_;
  std::optional<NarrowingInputs> narrowing_;
};

// Every element of `policy` as a capability, with its selectors resolved in `context`
// and the context's executable roots as map-executable capabilities. No child-process
// capability comes from a policy.
std::expected<permissions::PermissionSet, PreflightError> permission_set(
    const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context);

// The entry text of a Unix socket path: "unix:" and the path (invalid UTF-8 as U+FFFD).
// A path beginning with "//" is refused: its text would begin with "unix://", which
// belongs to the sentinels ("//enabled" would read as every socket allowed).
std::expected<std::string, PreflightError> unix_socket_entry(std::string_view path);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_digest(std::string_view bytes);

}  // namespace burrowkit::preflight
