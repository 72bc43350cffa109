// `RuntimeContext` and the runtime inputs of a resolved profile.
#include "runtime_inputs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/compose/compose.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/path/lexical.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "native_object.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using RuntimeContextObject = ValueObject<RuntimeContextValue>;

// A None current_directory falls back to the process's working directory. Both paths must start
// with '/', or a configuration error naming the argument is raised.
PyObject* new_runtime_context(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Parameters<2> parameters{
      "RuntimeContext", {"current_directory", "minimal_path"}, 0};
  auto given = parameters.parse_call(args, kwargs);
  if (!given) return nullptr;
  auto current = to_optional_path((*given)[0], parameters[0]);
  if (!current) return nullptr;
  auto minimal = to_optional_path((*given)[1], parameters[1]);
  if (!minimal) return nullptr;

  if (!*current) {
    *current = process_current_directory();
    if (!*current) return configuration_error("cannot determine current directory").raise();
  }
  auto current_directory = absolute_path(std::move(**current), "current_directory");
  if (!current_directory) return nullptr;
  std::optional<std::string> minimal_path;
  if (*minimal) {
    auto checked = absolute_path(std::move(**minimal), "minimal_path");
    if (!checked) return nullptr;
    minimal_path = std::move(*checked);
  }
  return new_native_object<RuntimeContextObject>(
             type, RuntimeContextValue{std::move(*current_directory), std::move(minimal_path)})
      .release();
}

PyObject* get_current_directory(PyObject* self, void*) {
  return path_object(object_cast<RuntimeContextObject>(self)->value.current_directory).release();
}

PyObject* get_minimal_path(PyObject* self, void*) {
  const auto& minimal = object_cast<RuntimeContextObject>(self)->value.minimal_path;
  if (!minimal) Py_RETURN_NONE;
  return path_object(*minimal).release();
}

PyGetSetDef runtime_context_getset[] = {
    {"current_directory", get_current_directory, nullptr, "Absolute process current directory.",
     nullptr},
    {"minimal_path", get_minimal_path, nullptr,
     "Optional absolute replacement for the platform minimal path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

StaticType runtime_context_class({
    .name = "burrowkit._burrowkit.RuntimeContext",
    .doc = BURROWKIT_SIGNATURE_DOC("RuntimeContext(current_directory=None, minimal_path=None)",
                                   "Runtime paths deliberately supplied by the host application."),
    .basicsize = sizeof(RuntimeContextObject),
    .dealloc = dealloc_native_object<RuntimeContextObject>,
    .getset = runtime_context_getset,
    .constructor = new_runtime_context,
});

// Filesystem unrestricted with nothing protected, every domain and Unix socket allowed,
// local addresses reachable: the bound that lets escalations widen a later sandbox.
// Composition keeps the more restrictive side, so the first sandbox stays the profile's.
policy::SandboxPolicy permissive_policy() {
  policy::SandboxPolicy permissive{
      .filesystem = policy::FilesystemPolicy::unrestricted(),
      .network = policy::NetworkPolicy::enabled(),
  };
  // Cleared so the ceiling protects no relative paths and has no glob scan depth limit.
  permissive.filesystem.protected_relative_paths.clear();
  permissive.filesystem.glob_scan_max_depth.reset();
  // Unix sockets and local network access are switched on as well, so an escalation may ask for
  // them.
  permissive.network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  permissive.network.local_network_access = true;
  return permissive;
}

// TMPDIR when set, else /tmp; checked by the path context like every other path.
std::string temporary_directory() {
  // A TMPDIR that is set but empty is passed on as an empty string.
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? std::string(tmpdir) : std::string("/tmp");
}

std::expected<policy::PathResolutionContext, std::string> path_context(
    const std::vector<std::string>& workspace_roots, const config::ResolvedProfile& profile,
    const std::string& current_directory, const std::optional<std::string>& minimal_path) {
  using Context = policy::PathResolutionContext;
  using Step = std::expected<Context, policy::PolicyError>;
  // Each step runs only while the chain is still valid. The first failing step's error is kept,
  // and every later step is skipped.
  Step context = Context::create().with_root("/");
  auto then = [&context](auto&& build) {
    if (context) context = build(std::move(*context));
  };
  // The given minimal path, or "/usr" when none is given, is added first. "/bin", "/lib" and
  // "/lib64" are added as minimal paths after the temporary directories.
  then([&](Context c) { return std::move(c).with_minimal_path(minimal_path.value_or("/usr")); });
  then([&](Context c) { return std::move(c).with_current_directory(current_directory); });
  then([&](Context c) { return std::move(c).with_tmpdir(temporary_directory()); });
  then([&](Context c) { return std::move(c).with_slash_tmp("/tmp"); });
  for (const char* minimal : {"/bin", "/lib", "/lib64"}) {
    then([&](Context c) { return std::move(c).with_minimal_path(minimal); });
  }
  // These are the roots already resolved by `resolve_workspace_roots`, added in their given order.
  // Executable roots come from the profile as they stand.
  for (const std::string& root : workspace_roots) {
    then([&](Context c) { return std::move(c).with_workspace_root(root); });
  }
  for (const std::string& root : profile.executable_roots) {
    then([&](Context c) { return std::move(c).with_executable_root(root); });
  }
  if (!context) return std::unexpected(context.error().message());
  return std::move(*context);
}

}  // namespace

PyTypeObject* runtime_context_type() { return runtime_context_class.get(); }

const RuntimeContextValue& runtime_context_value(PyObject* object) {
  return object_cast<RuntimeContextObject>(object)->value;
}

std::optional<std::string> process_current_directory() {
  // getcwd with a null buffer allocates the result, and free releases it here. A null result means
  // the directory could not be read.
  std::unique_ptr<char, decltype(&std::free)> directory(::getcwd(nullptr, 0), &std::free);
  if (directory == nullptr) return std::nullopt;
  return std::string(directory.get());
}

PyResult<std::string> absolute_path(std::string path, std::string_view name) {
  if (path.starts_with('/')) return path;
  std::string message(name);
  message += " must be absolute: ";
  message += base::quoted(path);
  configuration_error(std::move(message)).raise();
  return py_error();
}

// Every CR becomes LF, and a CRLF pair becomes a single LF: "a\r\nb\rc" gives "a\nb\nc". Reserving
// the input size is enough because the result is never longer.
std::string normalize_toml_source(std::string text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normalized.push_back(text[i]);
      continue;
    }
    normalized.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return normalized;
}

preflight::PreflightIdentity preflight_identity(const permissions::PermissionRequest* request,
                                                std::string_view normalized_text) {
  // A given request supplies the whole identity. Otherwise the default tool id and version are
  // used, with the last digest taken from normalized_text as passed.
  if (request != nullptr) return preflight::PreflightIdentity::of(*request);
  return preflight::PreflightIdentity::create(
      std::string(kDefaultToolId), std::string(kDefaultToolVersion),
      preflight::sha256_digest(kDefaultToolId), preflight::sha256_digest(normalized_text),
      permissions::PlatformId::Linux, std::string(kArchitecture));
}

std::expected<std::vector<std::string>, std::string> resolve_workspace_roots(
    const std::vector<std::string>& roots, const std::string& current_directory) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const std::string& root : roots) {
    // Each root is resolved lexically against the current directory. The first root that fails
    // stops the loop, and the error message quotes that root.
    auto path = path::resolve_lexical_path(current_directory, root);
    if (!path) {
      return std::unexpected("invalid workspace root " + base::quoted(root) + ": " +
                             path.error().message());
    }
    // The order and any duplicates of the roots are kept.
    resolved.push_back(std::move(*path));
  }
  return resolved;
}

std::expected<RuntimeInputs, std::string> runtime_inputs_with_ceiling(
    const config::ResolvedProfile& profile, const std::string& current_directory,
    const std::optional<std::string>& minimal_path) {
  auto roots = resolve_workspace_roots(profile.workspace_roots, current_directory);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto context = path_context(*roots, profile, current_directory, minimal_path);
  if (!context) return std::unexpected(std::move(context.error()));

  // A profile without a command gets a default EnvironmentSpec.
  command::EnvironmentSpec environment =
      profile.command ? profile.command->environment() : command::EnvironmentSpec();

  using permissions::PermissionMode;
  // Profiles that may ask for more permissions later get the permissive ceiling, so a relaunch can
  // widen. All other profiles are capped at their own policy.
  bool may_escalate = profile.approval_mode == PermissionMode::OnDemand ||
                      profile.approval_mode == PermissionMode::PreflightAndOnDemand;
  compose::PolicyCeiling ceiling = compose::PolicyCeiling::create(
      may_escalate ? permissive_policy() : profile.policy, environment);
  // Roots are applied only when there are some. With none, the ceiling and the request carry no
  // workspace roots.
  if (!roots->empty()) {
    auto bounded = std::move(ceiling).with_workspace_roots(*roots);
    if (!bounded) return std::unexpected(bounded.error().message());
    ceiling = std::move(*bounded);
  }

  // The first sandbox is composed from the profile's own policy under that ceiling.
  auto request = compose::CompositionRequest::create(profile.policy, environment, ceiling);
  if (!roots->empty()) {
    auto with_roots = std::move(request).with_workspace_roots(*roots);
    if (!with_roots) return std::unexpected(with_roots.error().message());
    request = std::move(*with_roots);
  }
  auto sandbox = compose::compose(std::move(request));
  if (!sandbox) return std::unexpected(sandbox.error().message());
  // The ceiling and the environment are returned alongside the sandbox. `runtime_inputs` below
  // drops both and keeps only the context and the sandbox.
  return RuntimeInputs{std::move(*context), std::move(*sandbox), std::move(environment),
                       std::move(ceiling)};
}

std::expected<std::pair<policy::PathResolutionContext, compose::EffectiveSandbox>, std::string>
runtime_inputs(const config::ResolvedProfile& profile, const std::string& current_directory,
               const std::optional<std::string>& minimal_path) {
  auto inputs = runtime_inputs_with_ceiling(profile, current_directory, minimal_path);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return std::pair{std::move(inputs->context), std::move(inputs->sandbox)};
}

}  // namespace burrowkit::python
