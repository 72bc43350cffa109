// What every entry that starts from TOML text shares: the host's runtime context, the
// normalized text, the identity of requests made without one, and the path context,
// ceiling and composed sandbox of a resolved profile. One text, profile and context
// always give the same inputs, so a permission request asked for ahead of time describes
// exactly what a runtime later launches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/compose/ceiling.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "burrowkit/runtime/runtime_error.hpp"

namespace burrowkit::config {
struct ResolvedProfile;
}

namespace burrowkit::runtime {

// The identity of requests made without one.
inline constexpr std::string_view kDefaultToolId = "burrowkit-python";
inline constexpr std::string_view kArchitecture = "x86_64";
// The version of this build, as the project declares it.
std::string_view default_tool_version();

// Paths the host supplies on purpose, as file-system bytes, both absolute.
struct RuntimeContext {
  std::string current_directory;
  std::optional<std::string> minimal_path;
};

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> process_current_directory();

// A context of the process's current directory; "." when that cannot be read, which the
// path context then refuses.
RuntimeContext process_context();

// CR LF to LF, then every remaining CR to LF; nothing else changes.
std::string normalize_toml_source(std::string text);

// The identity of a runtime's plan: that of `request`, copied unchecked, or the default
// identity with the digest of the default tool id as manifest digest and the digest of
// the normalized text as configuration digest.
preflight::PreflightIdentity preflight_identity(const permissions::PermissionRequest* request,
                                                std::string_view normalized_text);

// Each root made absolute against `current_directory`, in order; the first refusal is
// InvalidWorkspaceRoot.
std::expected<std::vector<std::string>, RuntimeError> resolve_workspace_roots(
    const std::vector<std::string>& roots, const std::string& current_directory);

// Whether a profile's approval mode lets later sandboxes be widened by escalations: the
// on-demand modes. Under any other the ceiling is the profile's own policy.
bool allows_escalation(permissions::PermissionMode mode);

struct RuntimeInputs {
  policy::PathResolutionContext context;
  compose::EffectiveSandbox sandbox;
  command::EnvironmentSpec environment;
  compose::PolicyCeiling ceiling;
};

// The path context, the ceiling (the profile's own policy when approvals are disabled or
// preflight-only, a permissive one when escalations may widen later sandboxes) and the
// sandbox composed from the profile's policy under it.
std::expected<RuntimeInputs, RuntimeError> runtime_inputs(const config::ResolvedProfile& profile,
                                                          const RuntimeContext& context);

// Where a sandbox of `sandbox` may write: each target of a requested write rule,
// resolved in `context` (a workspace root only where a rule makes it writable), and in
// an unrestricted view the workspace roots. The ceiling may narrow it, so this is at
// least what a command may change.
std::vector<std::string> sandbox_writable_directories(const compose::EffectiveSandbox& sandbox,
                                                      const policy::PathResolutionContext& context);

}  // namespace burrowkit::runtime
