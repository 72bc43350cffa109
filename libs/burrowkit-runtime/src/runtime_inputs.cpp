// The runtime inputs of a resolved profile.
#include "burrowkit/runtime/runtime_inputs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::runtime {
namespace {

// Filesystem unrestricted with nothing protected, every domain and Unix socket allowed,
// local addresses reachable: the bound that lets escalations widen a later sandbox.
// Composition keeps the more restrictive side, so the first sandbox stays the profile's.
policy::SandboxPolicy permissive_policy() {
  // Starts from an unrestricted filesystem and enabled networking, then widens the remaining
  // limits below.
  policy::SandboxPolicy permissive{
      .filesystem = policy::FilesystemPolicy::unrestricted(),
      .network = policy::NetworkPolicy::enabled(),
  };
  // Clearing the protected paths and the glob depth means the unrestricted filesystem excludes
  // nothing.
  permissive.filesystem.protected_relative_paths.clear();
  permissive.filesystem.glob_scan_max_depth.reset();
  permissive.network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  permissive.network.local_network_access = true;
  return permissive;
}

// TMPDIR when set, else /tmp; checked by the path context like every other path.
std::string temporary_directory() {
  // The environment string is copied at once, so a later change to TMPDIR does not affect the
  // returned value.
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? std::string(tmpdir) : std::string("/tmp");
}

std::expected<policy::PathResolutionContext, policy::PolicyError> path_context(
    const std::vector<std::string>& workspace_roots, const config::ResolvedProfile& profile,
    const RuntimeContext& runtime) {
  using Context = policy::PathResolutionContext;
  using Step = std::expected<Context, policy::PolicyError>;
  // The context starts rooted at "/". Each later step consumes the previous context by move and
  // adds one kind of path.
  Step context = Context::create().with_root("/");
  // Each step runs only while the context still holds a value. The first PolicyError therefore
  // sticks, and every later step is skipped.
  auto then = [&context](auto&& build) {
    if (context) context = build(std::move(*context));
  };
  then([&](Context c) {
    // When the runtime names no minimal path, "/usr" is used, as process_context always leaves it
    // unset.
    return std::move(c).with_minimal_path(runtime.minimal_path.value_or("/usr"));
  });
  then([&](Context c) { return std::move(c).with_current_directory(runtime.current_directory); });
  then([&](Context c) { return std::move(c).with_tmpdir(temporary_directory()); });
  then([&](Context c) { return std::move(c).with_slash_tmp("/tmp"); });
  // These fixed system directories are added after the runtime's own minimal path.
  for (const char* minimal : {"/bin", "/lib", "/lib64"}) {
    then([&](Context c) { return std::move(c).with_minimal_path(minimal); });
  }
  for (const std::string& root : workspace_roots) {
    then([&](Context c) { return std::move(c).with_workspace_root(root); });
  }
  for (const std::string& root : profile.executable_roots) {
    then([&](Context c) { return std::move(c).with_executable_root(root); });
  }
  return context;
}

RuntimeError invalid_inputs(auto cause) {
  return RuntimeError::wrap(RuntimeError::Kind::InvalidRuntimeInputs, std::move(cause));
}

}  // namespace

std::string_view default_tool_version() { return BURROWKIT_VERSION; }

bool allows_escalation(permissions::PermissionMode mode) {
  return mode == permissions::PermissionMode::OnDemand ||
         mode == permissions::PermissionMode::PreflightAndOnDemand;
}

std::optional<std::string> process_current_directory() {
  // getcwd with a null buffer and zero size allocates the string, and unique_ptr hands it back to
  // free. A failure returns nullopt.
  std::unique_ptr<char, decltype(&std::free)> directory(::getcwd(nullptr, 0), &std::free);
  if (directory == nullptr) return std::nullopt;
  return std::string(directory.get());
}

RuntimeContext process_context() {
  // Falls back to "." when the working directory cannot be read.
  return RuntimeContext{process_current_directory().value_or("."), std::nullopt};
}

// Turns both CRLF and a lone CR into LF. For example, "a\r\nb\rc" becomes "a\nb\nc".
std::string normalize_toml_source(std::string text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normalized.push_back(text[i]);
      continue;
    }
    normalized.push_back('\n');
    // Skips the LF of a CRLF pair so that it yields a single newline.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return normalized;
}

preflight::PreflightIdentity preflight_identity(const permissions::PermissionRequest* request,
                                                std::string_view normalized_text) {
  // Without a request, the identity is the default tool's, with a digest of the normalized TOML
  // text standing in for the source.
  if (request != nullptr) return preflight::PreflightIdentity::of(*request);
  return preflight::PreflightIdentity::create(
      std::string(kDefaultToolId), std::string(default_tool_version()),
      preflight::sha256_digest(kDefaultToolId), preflight::sha256_digest(normalized_text),
      permissions::PlatformId::Linux, std::string(kArchitecture));
}

// Each root is resolved lexically against the current directory. The first root that fails stops
// the loop, and the error names that root.
std::expected<std::vector<std::string>, RuntimeError> resolve_workspace_roots(
    const std::vector<std::string>& roots, const std::string& current_directory) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const std::string& root : roots) {
    auto path = path::resolve_lexical_path(current_directory, root);
    if (!path) return std::unexpected(RuntimeError::invalid_workspace_root(root, path.error()));
    resolved.push_back(std::move(*path));
  }
  return resolved;
}

std::expected<RuntimeInputs, RuntimeError> runtime_inputs(const config::ResolvedProfile& profile,
                                                          const RuntimeContext& runtime) {
  // Roots are resolved first because both the path context and the ceiling are built from the
  // resolved list.
  auto roots = resolve_workspace_roots(profile.workspace_roots, runtime.current_directory);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto context = path_context(*roots, profile, runtime);
  if (!context) return std::unexpected(invalid_inputs(std::move(context.error())));

  // A profile without a command composes with an empty environment spec.
  command::EnvironmentSpec environment =
      profile.command ? profile.command->environment() : command::EnvironmentSpec();

  // When the profile's approval mode allows escalation, the ceiling is the permissive policy, so
  // later grants can widen beyond the profile. Otherwise the profile's policy is its own ceiling.
  compose::PolicyCeiling ceiling = compose::PolicyCeiling::create(
      allows_escalation(profile.approval_mode) ? permissive_policy() : profile.policy, environment);
  // Roots are bound only when there are some. An empty list leaves the ceiling and the request
  // unbound rather than bound to nothing.
  if (!roots->empty()) {
    auto bounded = std::move(ceiling).with_workspace_roots(*roots);
    if (!bounded) return std::unexpected(invalid_inputs(std::move(bounded.error())));
    ceiling = std::move(*bounded);
  }

  auto request = compose::CompositionRequest::create(profile.policy, environment, ceiling);
  if (!roots->empty()) {
    auto with_roots = std::move(request).with_workspace_roots(*roots);
    if (!with_roots) return std::unexpected(invalid_inputs(std::move(with_roots.error())));
    request = std::move(*with_roots);
  }
  // Composition failures are wrapped as InvalidRuntimeInputs, like the path-context and
  // root-binding failures above.
  auto sandbox = compose::compose(std::move(request));
  if (!sandbox) return std::unexpected(invalid_inputs(std::move(sandbox.error())));
  return RuntimeInputs{std::move(*context), std::move(*sandbox), std::move(environment),
                       std::move(ceiling)};
}

std::vector<std::string> sandbox_writable_directories(
    const compose::EffectiveSandbox& sandbox, const policy::PathResolutionContext& context) {
  // Only writable places count: a workspace root only read is no place a command could
  // leave a program in. Without restrictions a command writes whatever the host user
  // may, and only the workspace roots are named.
  std::vector<std::string> directories;
  // An unrestricted filesystem contributes every workspace root, even with no write rule.
  if (sandbox.filesystem().requested().mode == policy::FilesystemMode::Unrestricted) {
    directories = context.workspace_roots();
  }
  for (const policy::FilesystemRule& rule : sandbox.filesystem().requested().rules) {
    const auto* selector = std::get_if<policy::PathSelector>(&rule.target);
    // Only write rules whose target is a PathSelector are kept. Each selector is resolved against
    // the context and may add several directories.
    if (rule.access != policy::AccessMode::Write || selector == nullptr) continue;
    std::ranges::move(selector->resolve(context), std::back_inserter(directories));
  }
  return directories;
}

}  // namespace burrowkit::runtime
