// The launch sequence a host uses: a runtime created from profile text (loading,
// resolution, composition, the plan, its authorization and the native backend), its
// launches, escalation requests and escalated relaunches, and the permission request a
// host approves ahead of creation. A runtime never changes once created (save for the one
// launch a launch-scoped grant allows), so any number of threads may use one. Nothing here touches
// Python; the extension module is one host.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/escalation.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "burrowkit/runtime/runtime_error.hpp"
#include "burrowkit/runtime/runtime_inputs.hpp"
#include "burrowkit/runtime/sandbox_process.hpp"

namespace burrowkit::config {
struct ResolvedProfile;
}

namespace burrowkit::runtime {

// Where profile text came from.
enum class SourceOrigin {
  Inline,  // the host's own text
  // A file the host named (read_profile_file), which may be no TOML document at all: a
  // syntax error in it shows no line of it.
  File,
};

// Profile text a runtime is created from: line ends normalized, never empty.
class RuntimeSource {
 public:
  // Refuses text that is empty after normalization (EmptyConfiguration).
  static std::expected<RuntimeSource, RuntimeError> from_toml(
      std::string text, SourceOrigin origin = SourceOrigin::Inline);
  const std::string& text() const { return text_; }
  SourceOrigin origin() const { return origin_; }

 private:
  RuntimeSource(std::string text, SourceOrigin origin) : text_(std::move(text)), origin_(origin) {}
  std::string text_;
  SourceOrigin origin_;
};

// A native resource directory holding the hardening helper, the bundled Bubblewrap, its
// digest and its licence as regular files.
class NativeResources {
 public:
  // The first file missing (or not a regular file) is MissingNativeResource.
  static std::expected<NativeResources, RuntimeError> at(std::string directory);
  const std::string& directory() const { return directory_; }

 private:
  explicit NativeResources(std::string directory) : directory_(std::move(directory)) {}
  std::string directory_;
};

struct RuntimeOptions {
  RuntimeSource source;
  std::optional<std::string> profile_name;  // none or empty: the default profile
  RuntimeContext context;
  // Checked against the plan; required in the preflight approval modes.
  std::optional<permissions::PermissionGrant> grant;
  // The identity of the plan; the default identity when absent.
  std::optional<permissions::PermissionRequest> request;
};

// The identity of `permission_request`: the default tool id and version, and the default
// digests where none is given (passed digests are checked when the request is built).
struct RequestIdentity {
  std::string tool_id = std::string(kDefaultToolId);
  std::string tool_version = std::string(default_tool_version());
  std::optional<std::string> manifest_digest;
  std::optional<std::string> config_digest;
};

// Escalations as hosts write them: (operation, path) pairs with the operations "read",
// "write" and "map-executable", and endpoint texts.
using FilesystemPairs = std::vector<std::pair<std::string, std::string>>;

class Runtime {
 public:
  // The backend a runtime launches through, built once its profile is resolved and
  // planned (the profile gives the gateway settings), given where its sandboxes may write.
  using BackendFactory =
      std::function<std::expected<std::unique_ptr<backend::DynSandbox>, RuntimeError>(
          const config::ResolvedProfile&, const std::vector<std::string>& writable_directories)>;

  // Loads and resolves the profile, composes its sandbox, plans and authorizes (unless
  // approvals are disabled), then builds the native backend from `native`. A
  // launch-scoped grant is bound to the one runtime created with it: creating another
  // with the same grant (any copy of it) is GrantAlreadyUsed.
  static std::expected<Runtime, RuntimeError> create(RuntimeOptions options,
                                                     const NativeResources& native);
  // The same sequence with another backend (tests launch through a recording one).
  static std::expected<Runtime, RuntimeError> create(RuntimeOptions options,
                                                     const BackendFactory& backend);

  // Launches the profile's command for an empty `argv`, else `argv` with the profile
  // command's environment, stream modes, timeout and working directory. A runtime bound
  // to a preflight grant launches only the program the grant approved. A runtime bound to
  // a grant launches nothing once the grant has expired (Authorization), and only once
  // for a launch-scoped grant (GrantAlreadyUsed); a launch the backend then refuses has
  // spent it all the same.
  std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> launch(
      std::vector<std::string> argv) const;

  // A request for a new, wider sandbox holding what this runtime's plan holds plus
  // `filesystem` and `network`. The runtime itself never changes. Only the on-demand
  // approval modes escalate (EscalationNotAllowed otherwise, EscalationDisabled without
  // approvals).
  std::expected<preflight::PermissionEscalationPlan, RuntimeError> request_escalation(
      FilesystemPairs filesystem, std::vector<std::string> network, std::string reason) const;

  // Launches in the sandbox `grant` allows for `escalation`, with the command `launch`
  // would start; the bound program rule and the expiry of the runtime's own grant apply
  // as for `launch`. A launch-scoped `grant` allows one escalated launch.
  std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> launch_escalated(
      const preflight::PermissionEscalationPlan& escalation, permissions::PermissionGrant grant,
      std::vector<std::string> argv) const;

  // The plan escalations start from: after an authorization, the authorized plan, so
  // that an escalation never asks again for what a grant left out without saying so.
  // Absent when approvals are disabled.
  const std::optional<preflight::PreflightPlan>& plan() const { return plan_; }

 private:
  Runtime(config::ProfileSourceContext source_context, policy::PathResolutionContext path_context,
          compose::EffectiveSandbox sandbox, std::optional<command::CommandRequest> command,
          std::optional<std::string> authorized_program,
          std::optional<preflight::PreflightPlan> plan,
          std::unique_ptr<backend::DynSandbox> backend, bool bound_to_preflight_grant,
          permissions::PermissionMode approval_mode, std::optional<std::uint64_t> grant_expiry,
          bool launch_scoped);

  std::expected<command::CommandRequest, RuntimeError> command_request(
      std::vector<std::string> argv) const;
  // Whether `request` may launch in a runtime bound to a preflight grant.
  bool bound_program_allows(const command::CommandRequest& request) const;
  // Authorization (the grant's expiry text) once the runtime's own grant has expired.
  std::expected<void, RuntimeError> own_grant_unexpired() const;
  // Whether the runtime's own grant still allows a launch: not expired, and for a
  // launch-scoped one not used yet (this call uses it).
  std::expected<void, RuntimeError> spend_own_grant() const;
  std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> launch_in(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& context) const;

  config::ProfileSourceContext source_context_;
  policy::PathResolutionContext path_context_;
  // After an authorization, the sandbox the grant allows (narrowed by a partial grant).
  compose::EffectiveSandbox sandbox_;
  std::optional<command::CommandRequest> command_;
  std::optional<std::string> authorized_program_;
  std::optional<preflight::PreflightPlan> plan_;
  std::unique_ptr<backend::DynSandbox> backend_;
  bool bound_to_preflight_grant_ = false;
  permissions::PermissionMode approval_mode_;
  // Of the grant the runtime was created with, when it was checked.
  std::optional<std::uint64_t> grant_expiry_;
  // Set once the one launch of a launch-scoped grant is taken; null for other scopes.
  std::unique_ptr<std::atomic<bool>> launch_taken_;
};

// The permission request a runtime created from the same text, profile, context and
// identity would authorize; builds no runtime and touches no file.
std::expected<permissions::PermissionRequest, RuntimeError> permission_request(
    std::string toml, const std::optional<std::string>& profile_name, const RuntimeContext& context,
    RequestIdentity identity);

// Loads, resolves and composes without a backend (the text is taken as it is).
std::expected<void, RuntimeError> check_profile(std::string_view toml,
                                                const std::optional<std::string>& profile_name,
                                                const RuntimeContext& context);

// Operations "read", "write" and "map-executable" with checked paths, then checked
// endpoints; no child processes.
std::expected<permissions::PermissionSet, RuntimeError> permission_set_from_parts(
    FilesystemPairs filesystem, std::vector<std::string> network);

}  // namespace burrowkit::runtime
