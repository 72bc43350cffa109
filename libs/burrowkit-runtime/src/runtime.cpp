// Runtime creation, permission requests, launches and escalations.
#include "burrowkit/runtime/runtime.hpp"

#include <span>
#include <utility>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/permissions/capability.hpp"
#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/runtime/native_diagnostic.hpp"
#include "burrowkit/runtime/native_sandbox.hpp"
#include "burrowkit/runtime/profile_file.hpp"
#include "launch_grants.hpp"

namespace burrowkit::runtime {
namespace {

using Kind = RuntimeError::Kind;

// The resolved profile is kept beside the inputs derived from it, so plan building and program
// binding can read both from one value.
struct ResolvedInputs {
  config::ResolvedProfile profile;
  RuntimeInputs inputs;
};

// Loading, resolution and composition: what every entry does first.
std::expected<ResolvedInputs, RuntimeError> resolve_inputs(
    std::string_view text, const std::optional<std::string>& profile_name,
    const RuntimeContext& context, SourceOrigin origin = SourceOrigin::Inline) {
  // Only File origin parses through from_file_text; any other origin parses as TOML text. The
  // default is Inline, so permission_request and check_profile always parse the text inline.
  auto config = origin == SourceOrigin::File ? config::Config::from_file_text(text)
                                             : config::Config::from_toml(text);
  if (!config) return std::unexpected(RuntimeError::configuration(std::move(config.error())));
  // An absent name and an empty name both select the default profile. Resolution is always for the
  // Linux platform.
  auto profile = profile_name && !profile_name->empty()
                     ? config->resolve_for_platform(*profile_name, permissions::PlatformId::Linux)
                     : config->resolve_default_for_platform(permissions::PlatformId::Linux);
  if (!profile) return std::unexpected(RuntimeError::configuration(std::move(profile.error())));
  // This derives the context, sandbox, environment and ceiling that profile_plan uses. Its error
  // is passed on as it is.
  auto inputs = runtime_inputs(*profile, context);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return ResolvedInputs{std::move(*profile), std::move(*inputs)};
}

// The program a profile's command binds its plan to, as text.
std::optional<std::string> profile_program(const config::ResolvedProfile& profile) {
  // Without a command there is no program to bind. The lossy conversion means a program name that
  // is not UTF-8 is compared in its replaced form, both here and in bound_program_allows.
  if (!profile.command) return std::nullopt;
  return base::to_utf8_lossy(profile.command->command().program());
}

// The one way from resolved inputs to a plan, shared by runtime creation and
// `permission_request`, so the request a host approves is the one the runtime checks:
// the profile's policy under its ceiling, bound to the profile's program when it has one.
std::expected<preflight::PreflightPlan, RuntimeError> profile_plan(
    const ResolvedInputs& resolved, preflight::PreflightIdentity identity) {
  const RuntimeInputs& inputs = resolved.inputs;
  // The plan is limited to the profile's policy under the ceiling taken from the inputs, and
  // carries the identity it was given.
  auto plan = preflight::PreflightPlan::from_policy_with_ceiling(
      resolved.profile.policy, inputs.context, inputs.sandbox, inputs.environment, inputs.ceiling,
      std::move(identity));
  if (!plan) return std::unexpected(RuntimeError::wrap(Kind::InvalidPlan, plan.error()));
  // Binding narrows the plan to that one program. A binding that fails is reported as InvalidPlan,
  // like a failed plan.
  if (auto program = profile_program(resolved.profile)) {
    auto bound = std::move(*plan).with_process_program(std::move(*program));
    if (!bound) return std::unexpected(RuntimeError::wrap(Kind::InvalidPlan, bound.error()));
    return std::move(*bound);
  }
  return std::move(*plan);
}

}  // namespace

std::expected<RuntimeSource, RuntimeError> RuntimeSource::from_toml(std::string text,
                                                                    SourceOrigin origin) {
  // Text that normalizes to nothing is refused here, before any parsing. The origin is kept so
  // that resolve_inputs can pick the parser.
  std::string normalized = normalize_toml_source(std::move(text));
  if (normalized.empty()) return std::unexpected(RuntimeError::of(Kind::EmptyConfiguration));
  return RuntimeSource(std::move(normalized), origin);
}

Runtime::Runtime(config::ProfileSourceContext source_context,
                 policy::PathResolutionContext path_context, compose::EffectiveSandbox sandbox,
                 std::optional<command::CommandRequest> command,
                 std::optional<std::string> authorized_program,
                 std::optional<preflight::PreflightPlan> plan,
                 std::unique_ptr<backend::DynSandbox> backend, bool bound_to_preflight_grant,
                 permissions::PermissionMode approval_mode,
                 std::optional<std::uint64_t> grant_expiry, bool launch_scoped)
    : source_context_(std::move(source_context)),
      path_context_(std::move(path_context)),
      sandbox_(std::move(sandbox)),
      command_(std::move(command)),
      authorized_program_(std::move(authorized_program)),
      plan_(std::move(plan)),
      backend_(std::move(backend)),
      bound_to_preflight_grant_(bound_to_preflight_grant),
      approval_mode_(approval_mode),
      grant_expiry_(grant_expiry),
      launch_taken_(launch_scoped ? std::make_unique<std::atomic<bool>>(false) : nullptr) {}

std::expected<Runtime, RuntimeError> Runtime::create(RuntimeOptions options,
                                                     const NativeResources& native) {
  // The native route supplies a factory that builds the Linux backend from these resources, using
  // the profile's gateway and the writable list the other overload computes.
  return create(std::move(options), [&native](const config::ResolvedProfile& profile,
                                              const std::vector<std::string>& writable) {
    return native_backend(native, profile.gateway, writable);
  });
}

std::expected<Runtime, RuntimeError> Runtime::create(RuntimeOptions options,
                                                     const BackendFactory& make_backend) {
  auto resolved = resolve_inputs(options.source.text(), options.profile_name, options.context,
                                 options.source.origin());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const config::ResolvedProfile& profile = resolved->profile;

  using permissions::PermissionMode;
  const PermissionMode mode = profile.approval_mode;
  compose::EffectiveSandbox sandbox = resolved->inputs.sandbox;
  policy::PathResolutionContext path_context = resolved->inputs.context;
  std::optional<preflight::PreflightPlan> kept_plan;
  std::optional<std::string> authorized_program;
  std::optional<permissions::PermissionGrant> checked_grant;
  bool bound = false;
  // In Disabled mode no plan is built and no grant is checked. kept_plan stays empty, so
  // request_escalation later fails with EscalationDisabled.
  if (mode != PermissionMode::Disabled) {
    auto plan = profile_plan(
        *resolved,
        preflight_identity(options.request ? &*options.request : nullptr, options.source.text()));
    if (!plan) return std::unexpected(std::move(plan.error()));
    authorized_program = profile_program(profile);
    // Only the two preflight modes require a grant and bind launches to the profile's program. Any
    // other enabled mode checks a grant only when one is offered.
    bound = mode == PermissionMode::Preflight || mode == PermissionMode::PreflightAndOnDemand;
    if (bound && !options.grant) return std::unexpected(RuntimeError::of(Kind::GrantRequired));
    if (options.grant) {
      // The grant is checked against the plan. On success it may narrow the sandbox and the path
      // context, and both replace the inputs' own values.
      auto authorized = plan->authorize(std::move(*options.grant));
      if (!authorized) {
        return std::unexpected(RuntimeError::wrap(Kind::Authorization, authorized.error()));
      }
      sandbox = authorized->sandbox();
      if (const policy::PathResolutionContext* narrowed = authorized->context()) {
        path_context = *narrowed;
      }
      // Escalations start from what the grant allowed, never from the plan as asked
      // for: a capability a partial grant declined must be asked for again.
      kept_plan = authorized->plan();
      checked_grant = authorized->grant();
    } else {
      kept_plan = std::move(*plan);
    }
  }

  // Discovery passes over a Bubblewrap wherever this runtime's sandboxes or any earlier
  // one of the process may write; these places join the others before any launch.
  const std::vector<std::string> writable = sandbox_writable_directories(sandbox, path_context);
  // The backend is told to skip the places earlier runtimes could write as well as this one's. For
  // example, if an earlier runtime wrote /tmp/a and this one writes /tmp/b, it gets both.
  std::vector<std::string> excluded = sandbox_writable_directories_so_far();
  excluded.insert(excluded.end(), writable.begin(), writable.end());
  auto backend = make_backend(profile, excluded);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // This runs only after the backend exists, so a failed backend adds no places for later
  // runtimes.
  remember_sandbox_writable_directories(writable);
  // Last, so that a creation that fails leaves the grant unspent.
  const bool launch_scoped =
      checked_grant && checked_grant->scope == permissions::PermissionScope::Launch;
  // The spend fails when the same grant was already spent by another creation or by
  // launch_escalated in this process.
  if (launch_scoped && !spend_launch_grant(*checked_grant)) {
    return std::unexpected(RuntimeError::of(Kind::GrantAlreadyUsed));
  }
  // The expiry is carried only when a grant was checked; without one, launches never expire.
  return Runtime(profile.source.clone(), std::move(path_context), std::move(sandbox),
                 profile.command, std::move(authorized_program), std::move(kept_plan),
                 std::move(*backend), bound, mode,
                 checked_grant ? checked_grant->expires_at : std::nullopt, launch_scoped);
}

std::expected<command::CommandRequest, RuntimeError> Runtime::command_request(
    std::vector<std::string> argv) const {
  auto invalid = [](auto error) { return RuntimeError::wrap(Kind::InvalidCommand, error); };
  // An empty argv runs the profile's command exactly as it is; with no profile command, that is
  // NoCommand.
  if (argv.empty()) {
    if (!command_) return std::unexpected(RuntimeError::of(Kind::NoCommand));
    return *command_;
  }
  auto spec = command::CommandSpec::create(std::move(argv.front()));
  if (!spec) return std::unexpected(invalid(spec.error()));
  auto with_args = std::move(*spec).with_args(std::span(argv).subspan(1));
  if (!with_args) return std::unexpected(invalid(with_args.error()));
  // These defaults apply only when the profile has no command: stdin null, stdout and stderr
  // piped.
  auto request = command::CommandRequest::create(std::move(*with_args))
                     .with_stdin(command::StdioMode::Null)
                     .with_stdout(command::StdioMode::Pipe)
                     .with_stderr(command::StdioMode::Pipe);
  if (!command_) return request;
  const command::CommandRequest& profile = *command_;
  // When the profile has a command, its environment, stdio modes and timeout replace the defaults,
  // and only the program and its arguments come from argv. For example, argv {"ls", "-l"} under a
  // profile that runs cat runs ls -l with the profile's environment.
  request = std::move(request)
                .with_environment(profile.environment())
                .with_stdin(profile.stdin())
                .with_stdout(profile.stdout())
                .with_stderr(profile.stderr())
                .with_timeout(profile.timeout());
  // The profile's working directory is applied last, and a failure to apply it is an
  // InvalidCommand error.
  if (profile.working_directory()) {
    auto placed = std::move(request).with_working_directory(*profile.working_directory());
    if (!placed) return std::unexpected(invalid(placed.error()));
    return std::move(*placed);
  }
  return request;
}

bool Runtime::bound_program_allows(const command::CommandRequest& request) const {
  // Only preflight-bound runtimes restrict the program. A bound runtime whose profile names no
  // program refuses every request.
  if (!bound_to_preflight_grant_) return true;
  return authorized_program_ &&
         base::to_utf8_lossy(request.command().program()) == *authorized_program_;
}

std::expected<void, RuntimeError> Runtime::own_grant_unexpired() const {
  // Expiry is inclusive. With expires_at 1000, a check at second 1000 already fails.
  if (grant_expiry_ && permissions::current_unix_seconds() >= *grant_expiry_) {
    return std::unexpected(
        RuntimeError::wrap(Kind::Authorization, preflight::PreflightError::grant_expired()));
  }
  return {};
}

std::expected<void, RuntimeError> Runtime::spend_own_grant() const {
  if (auto unexpired = own_grant_unexpired(); !unexpired) return unexpired;
  // exchange sets the mark and returns its previous value, so across threads exactly one launch of
  // a launch-scoped runtime gets past this point. The expiry check comes first, so an expired
  // attempt spends nothing.
  if (launch_taken_ && launch_taken_->exchange(true)) {
    return std::unexpected(RuntimeError::of(Kind::GrantAlreadyUsed));
  }
  return {};
}

std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> Runtime::launch_in(
    const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
    const policy::PathResolutionContext& context) const {
  // A backend failure becomes a diagnostic located at the profile's source and naming the command
  // as displayed.
  auto child = backend_->launch(request, sandbox, context);
  if (!child) {
    config::ConfigDiagnostic diagnostic = config_diagnostic_for_runtime_failure(
        source_context_, config::resolve::display_command(request.command()), child.error());
    return std::unexpected(
        RuntimeError::launch_failed(std::move(child.error()), std::move(diagnostic)));
  }
  // adopt takes the child's three pipe ends into the shared process object.
  return SandboxProcess::adopt(std::move(*child));
}

std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> Runtime::launch(
    std::vector<std::string> argv) const {
  // The order is request, program binding, grant, launch. A refused request or program never
  // spends the grant, but a backend failure after the spend leaves it spent.
  auto request = command_request(std::move(argv));
  if (!request) return std::unexpected(std::move(request.error()));
  if (!bound_program_allows(*request)) {
    return std::unexpected(RuntimeError::of(Kind::UnboundProgram));
  }
  if (auto spent = spend_own_grant(); !spent) return std::unexpected(std::move(spent.error()));
  return launch_in(*request, sandbox_, path_context_);
}

std::expected<preflight::PermissionEscalationPlan, RuntimeError> Runtime::request_escalation(
    FilesystemPairs filesystem, std::vector<std::string> network, std::string reason) const {
  // plan_ is empty exactly when the runtime was created in Disabled mode.
  if (!plan_) return std::unexpected(RuntimeError::of(Kind::EscalationDisabled));
  // The ceiling is the profile's own policy here: an escalated sandbox could hold nothing
  // more, and a request for it would be approved for nothing.
  if (!allows_escalation(approval_mode_)) {
    return std::unexpected(
        RuntimeError::escalation_not_allowed(std::string(permissions::to_string(approval_mode_))));
  }
  // The requested capabilities are checked and assembled before the plan sees them. The first
  // invalid entry ends the request.
  auto additional = permission_set_from_parts(std::move(filesystem), std::move(network));
  if (!additional) return std::unexpected(std::move(additional.error()));
  auto escalated = plan_->request_escalation(std::move(*additional), std::move(reason));
  if (!escalated) return std::unexpected(RuntimeError::wrap(Kind::Escalation, escalated.error()));
  return std::move(*escalated);
}

std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> Runtime::launch_escalated(
    const preflight::PermissionEscalationPlan& escalation, permissions::PermissionGrant grant,
    std::vector<std::string> argv) const {
  // The escalation's own grant is authorized before the argv is even looked at, so a grant that
  // fails is reported first.
  auto authorized = escalation.authorize(std::move(grant));
  if (!authorized) {
    return std::unexpected(RuntimeError::wrap(Kind::Authorization, authorized.error()));
  }
  auto request = command_request(std::move(argv));
  if (!request) return std::unexpected(std::move(request.error()));
  if (!bound_program_allows(*request)) {
    return std::unexpected(RuntimeError::of(Kind::UnboundEscalatedProgram));
  }
  // The runtime's own grant still bounds it: an escalation widens a sandbox, never the
  // life of the approval it started from.
  if (auto unexpired = own_grant_unexpired(); !unexpired) {
    return std::unexpected(std::move(unexpired.error()));
  }
  // A launch-scoped escalation grant is spent in the process-wide record, so the same escalation
  // grant cannot launch twice. A grant of any other scope is not spent.
  if (authorized->grant().scope == permissions::PermissionScope::Launch &&
      !spend_launch_grant(authorized->grant())) {
    return std::unexpected(RuntimeError::of(Kind::GrantAlreadyUsed));
  }
  // The context narrowed by the escalation's authorization is used when there is one; otherwise
  // the runtime's own.
  const policy::PathResolutionContext& context =
      authorized->context() != nullptr ? *authorized->context() : path_context_;
  // What the grant lets this launch write is known to every later runtime before the
  // command could plant anything there.
  remember_sandbox_writable_directories(
      sandbox_writable_directories(authorized->sandbox(), context));
  // Only the argv's program and the profile's stdio apply; the sandbox and the context come from
  // the escalation.
  return launch_in(*request, authorized->sandbox(), context);
}

std::expected<permissions::PermissionRequest, RuntimeError> permission_request(
    std::string toml, const std::optional<std::string>& profile_name, const RuntimeContext& context,
    RequestIdentity identity) {
  // This is the same normalization as RuntimeSource::from_toml, so the identity is derived from
  // the text a runtime would later be given.
  std::string text = normalize_toml_source(std::move(toml));
  auto resolved = resolve_inputs(text, profile_name, context);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Passed digests are taken unchecked here: building the request checks them.
  preflight::PreflightIdentity planned = preflight_identity(nullptr, text);
  planned.tool_id = std::move(identity.tool_id);
  planned.tool_version = std::move(identity.tool_version);
  if (identity.manifest_digest) planned.manifest_digest = std::move(*identity.manifest_digest);
  if (identity.config_digest) planned.config_digest = std::move(*identity.config_digest);
  auto plan = profile_plan(*resolved, std::move(planned));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The request comes from the same profile_plan that Runtime::create uses, so an approval of it
  // matches the plan checked at creation.
  return plan->request();
}

std::expected<void, RuntimeError> check_profile(std::string_view toml,
                                                const std::optional<std::string>& profile_name,
                                                const RuntimeContext& context) {
  // Only loading, resolution and composition run here: no plan is built, no backend is made and no
  // grant is touched.
  auto resolved = resolve_inputs(toml, profile_name, context);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

std::expected<permissions::PermissionSet, RuntimeError> permission_set_from_parts(
    FilesystemPairs filesystem, std::vector<std::string> network) {
  using permissions::FilesystemOperation;
  permissions::PermissionSet set;
  for (auto& [operation_text, path] : filesystem) {
    // "deny" is a word of the vocabulary, but an escalation only ever widens.
    auto operation = permissions::parse_filesystem_operation(operation_text);
    // An unknown operation and "deny" are both refused, reported with the operation text as it was
    // given.
    if (!operation || *operation == FilesystemOperation::Deny) {
      return std::unexpected(RuntimeError::unsupported_filesystem_operation(operation_text));
    }
    if (auto valid = permissions::validate_path(path); !valid) {
      return std::unexpected(RuntimeError::wrap(Kind::InvalidCapability, valid.error()));
    }
    set = std::move(set).with_filesystem({*operation, std::move(path)});
  }
  // Network entries are checked only after every filesystem entry has passed.
  for (std::string& endpoint : network) {
    auto capability = permissions::NetworkCapability::create(std::move(endpoint));
    if (!capability) {
      return std::unexpected(RuntimeError::wrap(Kind::InvalidCapability, capability.error()));
    }
    set = std::move(set).with_network(std::move(*capability));
  }
  return set;
}

}  // namespace burrowkit::runtime
