// `Burrowkit`: runtimes created from TOML, the checks that need no backend, the native
// resource directory and `close`. Creation checks its arguments with the interpreter
// lock held and does everything else (loading, resolution, composition, the plan, its
// authorization and the backend's Bubblewrap probes) without it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/runtime/native_sandbox.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "gil.hpp"
#include "methods.hpp"
#include "native_target.hpp"
#include "permission_objects.hpp"
#include "py_ref.hpp"
#include "runtime_inputs.hpp"
#include "runtime_state.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

constexpr std::string_view kEmptyToml = "TOML must not be empty";
constexpr std::string_view kGrantRequired =
    "preflight approval is required; call permission_request and pass its trusted grant";
// The four files of the native resource directory, in the order they are checked.
constexpr const char* kNativeResources[] = {"burrowkit-linux-helper", "bwrap", "bwrap.sha256",
                                            "bubblewrap-COPYING"};
constexpr command::Duration kDefaultCommandTimeout{300, 0};

struct RuntimeObject {
  PyObject ob_base;
  std::mutex state_mutex;
  SharedRuntimeState state;
};

RuntimeObject* runtime_cast(PyObject* self) { return reinterpret_cast<RuntimeObject*>(self); }

// A failure met without the interpreter lock: a plain exception, or a configuration
// error raised with its diagnostic attributes once the lock is back.
using BuildFailure = std::variant<PendingException, config::ConfigError>;

PyObject* raise(const BuildFailure& failure) {
  if (const auto* pending = std::get_if<PendingException>(&failure)) return pending->raise();
  return raise_configuration_diagnostic(std::get<config::ConfigError>(failure));
}

std::expected<config::ResolvedProfile, config::ConfigError> resolve_profile(
    const config::Config& config, const std::optional<std::string>& profile_name) {
  if (profile_name && !profile_name->empty()) {
    return config.resolve_for_platform(*profile_name, permissions::PlatformId::Linux);
  }
  return config.resolve_default_for_platform(permissions::PlatformId::Linux);
}

// The context argument (already checked to be a RuntimeContext), else the process's
// current directory; "." when that cannot be read, which the path context then refuses.
RuntimeContextValue context_or_current(PyObject* context_object) {
  if (context_object != nullptr) return runtime_context_value(context_object);
  return RuntimeContextValue{process_current_directory().value_or("."), std::nullopt};
}

PyResult<PyObject*> optional_instance(PyObject* value, PyTypeObject* type, ArgumentName where) {
  if (is_absent(value)) return nullptr;
  return to_instance(value, type, where);
}

// ---- native resources ----

PyResult<std::string> native_resource_directory() {
  if (const char* configured = std::getenv("BURROWKIT_NATIVE_DIR"); configured != nullptr) {
    return absolute_path(configured, "BURROWKIT_NATIVE_DIR");
  }
  PyRef module = PyRef::steal(PyImport_ImportModule("burrowkit._burrowkit"));
  if (!module) {
    initialization_error_from_python().raise();
    return py_error();
  }
  if (!PyModule_Check(module.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyModule'",
                 Py_TYPE(module.get())->tp_name);
    initialization_error_from_python().raise();
    return py_error();
  }
  PyRef file = PyRef::steal(PyModule_GetFilenameObject(module.get()));
  if (!file) {
    initialization_error_from_python().raise();
    return py_error();
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(file.get(), &length);
  if (utf8 == nullptr) {
    PyErr_Clear();
    initialization_error("extension filename is not valid UTF-8").raise();
    return py_error();
  }
  std::string path(utf8, static_cast<std::size_t>(length));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    initialization_error("extension has no package directory").raise();
    return py_error();
  }
  path.resize(slash == 0 ? 1 : slash);
  if (!path.ends_with('/')) path += '/';
  path += "native/";
  path += kNativeTarget;
  return path;
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

PyResult<void> validate_native_resources(const std::string& directory) {
  for (const char* name : kNativeResources) {
    std::string path = join(directory, name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      initialization_error("missing Burrowkit native resource: " + path).raise();
      return py_error();
    }
  }
  return {};
}

std::expected<std::unique_ptr<backend::DynSandbox>, std::string> native_backend(
    const std::string& directory, const proxy::GatewayConfig& gateway) {
  linux_backend::LinuxBackendConfig config(directory, join(directory, "burrowkit-linux-helper"));
  config = std::move(config).with_system_then_bundled_bubblewrap();
  config.gateway = gateway;
  auto timed = std::move(config).with_default_timeout(kDefaultCommandTimeout);
  if (!timed) {
    return std::unexpected(runtime::NativeSandboxError::initialization(
                               std::make_shared<const linux_backend::LinuxBackendConfigError>(
                                   std::move(timed.error())))
                               .message());
  }
  auto backend = runtime::native_sandbox_with(std::move(*timed));
  if (!backend) return std::unexpected(backend.error().message());
  return std::move(*backend);
}

// ---- creation ----

struct CreationInputs {
  std::string text;  // normalized
  std::optional<std::string> profile_name;
  RuntimeContextValue context;
  std::string native_directory;
  std::optional<permissions::PermissionGrant> grant;
  std::optional<permissions::PermissionRequest> request;
};

std::expected<RuntimeState, BuildFailure> build_runtime_state(CreationInputs inputs) {
  auto config = config::Config::from_toml(inputs.text);
  if (!config) return std::unexpected(std::move(config.error()));
  auto profile = resolve_profile(*config, inputs.profile_name);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto runtime = runtime_inputs_with_ceiling(*profile, inputs.context.current_directory,
                                             inputs.context.minimal_path);
  if (!runtime) return std::unexpected(configuration_error(std::move(runtime.error())));

  using permissions::PermissionMode;
  const PermissionMode mode = profile->approval_mode;
  compose::EffectiveSandbox sandbox = std::move(runtime->sandbox);
  policy::PathResolutionContext path_context = std::move(runtime->context);
  std::optional<preflight::PreflightPlan> kept_plan;
  std::optional<std::string> authorized_program;
  bool bound = false;
  if (mode != PermissionMode::Disabled) {
    auto plan = preflight::PreflightPlan::from_policy_with_ceiling(
        profile->policy, path_context, sandbox, runtime->environment, runtime->ceiling,
        preflight_identity(inputs.request ? &*inputs.request : nullptr, inputs.text));
    if (!plan) return std::unexpected(permission_error(plan.error()));
    if (profile->command) {
      authorized_program = base::to_utf8_lossy(profile->command->command().program());
      auto with_program = std::move(*plan).with_process_program(*authorized_program);
      if (!with_program) return std::unexpected(permission_error(with_program.error()));
      plan = std::move(with_program);
    }
    bound = mode == PermissionMode::Preflight || mode == PermissionMode::PreflightAndOnDemand;
    if (bound && !inputs.grant) {
      return std::unexpected(permission_error(std::string(kGrantRequired)));
    }
    if (inputs.grant) {
      auto authorized = plan->authorize(std::move(*inputs.grant));
      if (!authorized) return std::unexpected(permission_error(authorized.error()));
      sandbox = authorized->sandbox();
      if (const policy::PathResolutionContext* narrowed = authorized->context()) {
        path_context = *narrowed;
      }
      // Escalations start from what the grant allowed, never from the plan as asked
      // for: a capability a partial grant declined must be asked for again.
      kept_plan = authorized->plan();
    } else {
      kept_plan = std::move(*plan);
    }
  }

  auto backend = native_backend(inputs.native_directory, profile->gateway);
  if (!backend) return std::unexpected(initialization_error(std::move(backend.error())));
  return RuntimeState{
      .source_context = profile->source.clone(),
      .path_context = std::move(path_context),
      .sandbox = std::move(sandbox),
      .command = profile->command,
      .authorized_program = std::move(authorized_program),
      .plan = std::move(kept_plan),
      .backend = std::move(*backend),
      .bound_to_preflight_grant = bound,
  };
}

PyRef new_runtime(RuntimeState state) {
  PyTypeObject* type = burrowkit_type();
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  RuntimeObject* runtime = runtime_cast(object.get());
  new (&runtime->state_mutex) std::mutex();
  new (&runtime->state) SharedRuntimeState(std::make_shared<const RuntimeState>(std::move(state)));
  return object;
}

// The shared part of `from_toml` and `from_toml_file`, after argument conversion.
PyObject* create_runtime(std::string toml, std::optional<std::string> profile_name,
                         RuntimeContextValue context, PyObject* grant_object,
                         PyObject* request_object) {
  std::string text = normalize_toml_source(std::move(toml));
  if (text.empty()) return configuration_error(std::string(kEmptyToml)).raise();
  auto native_directory = native_resource_directory();
  if (!native_directory) return nullptr;
  if (!validate_native_resources(*native_directory)) return nullptr;

  CreationInputs inputs{std::move(text),    std::move(profile_name),
                        std::move(context), std::move(*native_directory),
                        std::nullopt,       std::nullopt};
  // Both stay borrowed until the runtime exists.
  std::optional<Held<permissions::PermissionGrant>> grant;
  if (grant_object != nullptr) {
    auto held = hold<permissions::PermissionGrant>(grant_object, ClosedKind::Grant);
    if (!held) return nullptr;
    grant.emplace(std::move(*held));
    inputs.grant = **grant;
  }
  std::optional<Held<permissions::PermissionRequest>> request;
  if (request_object != nullptr) {
    auto held = hold<permissions::PermissionRequest>(request_object, ClosedKind::Request);
    if (!held) return nullptr;
    request.emplace(std::move(*held));
    inputs.request = **request;
  }

  auto state = without_gil([&] { return build_runtime_state(std::move(inputs)); });
  if (!state) return raise(state.error());
  return new_runtime(std::move(*state)).release();
}

struct CommonArguments {
  std::optional<std::string> profile_name;
  PyObject* context = nullptr;
  PyObject* grant = nullptr;
  PyObject* request = nullptr;
};

PyResult<CommonArguments> common_arguments(const Parameters<5>& parameters,
                                           const std::array<PyObject*, 5>& given) {
  CommonArguments common;
  auto profile_name = to_optional_str(given[1], parameters[1]);
  if (!profile_name) return py_error();
  common.profile_name = std::move(*profile_name);
  auto context = optional_instance(given[2], runtime_context_type(), parameters[2]);
  if (!context) return py_error();
  common.context = *context;
  auto grant = optional_instance(given[3], permission_grant_type(), parameters[3]);
  if (!grant) return py_error();
  common.grant = *grant;
  auto request = optional_instance(given[4], permission_request_type(), parameters[4]);
  if (!request) return py_error();
  common.request = *request;
  return common;
}

PyObject* from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<5> parameters{
      "from_toml", {"toml", "profile_name", "context", "grant", "request"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  auto common = common_arguments(parameters, *given);
  if (!common) return nullptr;
  return create_runtime(std::move(*toml), std::move(common->profile_name),
                        context_or_current(common->context), common->grant, common->request);
}

// The whole file as UTF-8 text; failures are the system's or the UTF-8 check's text.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::OsError::last().message());
  std::string text;
  char chunk[65536];
  while (true) {
    ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::OsError::last().message());
    }
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  if (!base::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Sets `config_path` of the pending configuration error when it has none.
void attach_config_path(const std::string& file) {
  PyObject* configuration = exception_type(ExceptionClass::BurrowkitConfigurationError);
  if (configuration == nullptr || !PyErr_ExceptionMatches(configuration)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef current = PyRef::steal(PyObject_GetAttrString(value, "config_path"));
  if (!current) PyErr_Clear();
  if (!current || current.get() == Py_None) {
    PyRef path = PyRef::steal(
        PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "replace"));
    if (!path || PyObject_SetAttrString(value, "config_path", path.get()) != 0) return;
  }
  PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
}

PyObject* from_toml_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<5> parameters{
      "from_toml_file", {"file", "profile_name", "context", "grant", "request"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto file = to_path((*given)[0], parameters[0]);
  if (!file) return nullptr;
  auto common = common_arguments(parameters, *given);
  if (!common) return nullptr;
  auto path = absolute_path(std::move(*file), "file");
  if (!path) return nullptr;

  auto text = without_gil([&] { return read_text_file(*path); });
  if (!text) return configuration_error(std::move(text.error())).raise();
  RuntimeContextValue context;
  if (common->context != nullptr) {
    context = runtime_context_value(common->context);
  } else {
    auto slash = path->rfind('/');
    context.current_directory = slash == 0 ? "/" : path->substr(0, slash);
  }
  PyObject* runtime = create_runtime(std::move(*text), std::move(common->profile_name),
                                     std::move(context), common->grant, common->request);
  if (runtime == nullptr) attach_config_path(base::to_utf8_lossy(*path));
  return runtime;
}

PyObject* check_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<3> parameters{"check_toml", {"toml", "profile_name", "context"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  auto profile_name = to_optional_str((*given)[1], parameters[1]);
  if (!profile_name) return nullptr;
  auto context_object = optional_instance((*given)[2], runtime_context_type(), parameters[2]);
  if (!context_object) return nullptr;
  RuntimeContextValue context = context_or_current(*context_object);

  auto checked = without_gil([&]() -> std::expected<void, BuildFailure> {
    auto config = config::Config::from_toml(*toml);
    if (!config) return std::unexpected(std::move(config.error()));
    auto profile = resolve_profile(*config, *profile_name);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto inputs = runtime_inputs(*profile, context.current_directory, context.minimal_path);
    if (!inputs) return std::unexpected(configuration_error(std::move(inputs.error())));
    return {};
  });
  if (!checked) return raise(checked.error());
  Py_RETURN_NONE;
}

PyObject* profile_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"profile_names", {"toml"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  if (toml->empty()) return configuration_error(std::string(kEmptyToml)).raise();
  auto config = config::Config::from_toml(*toml);
  if (!config) return raise_configuration_diagnostic(config.error());
  PyRef names = PyRef::steal(PyList_New(0));
  if (!names) return nullptr;
  for (const auto& [name, profile] : config->profiles()) {
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!text || PyList_Append(names.get(), text.get()) != 0) return nullptr;
  }
  return names.release();
}

// ---- lifecycle ----

PyResult<void> close_runtime(PyObject* self) {
  RuntimeObject* runtime = runtime_cast(self);
  SharedRuntimeState dropped;
  {
    std::lock_guard lock(runtime->state_mutex);
    dropped = std::move(runtime->state);
    runtime->state.reset();
  }
  return {};
}

PyObject* close(PyObject* self, PyObject*) {
  if (!close_runtime(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<3> parameters{"__exit__", {"_ty", "_value", "_traceback"}, 3};
  if (!parameters.parse(args, nargs, kwnames)) return nullptr;
  if (!close_runtime(self)) return nullptr;
  Py_RETURN_FALSE;
}

void dealloc_runtime(PyObject* self) {
  RuntimeObject* runtime = runtime_cast(self);
  runtime->state.~SharedRuntimeState();
  runtime->state_mutex.~mutex();
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef burrowkit_methods[] = {
    {"from_toml", fast(from_toml), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("from_toml(toml, profile_name=None, context=None, grant=None, "
                             "request=None)",
                             "Creates a native runtime from TOML and the selected profile.")},
    {"from_toml_file", fast(from_toml_file), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("from_toml_file(file, profile_name=None, context=None, grant=None, "
                             "request=None)",
                             "Reads a TOML file and creates a runtime using its parent "
                             "directory.")},
    {"check_toml", fast(check_toml), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("check_toml(toml, profile_name=None, context=None)",
                             "Checks TOML parsing, profile resolution, and policy composition.")},
    {"profile_names", fast(profile_names), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("profile_names(toml)",
                             "Returns validated profile names in deterministic lexical order.")},
    {"native_target", native_target_function, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("native_target()",
                             "Returns the native resource target selected by this interpreter.")},
    {"permission_request", fast(burrowkit_permission_request),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("permission_request(toml, profile_name=None, context=None, "
                             "tool_id='burrowkit-python', tool_version=..., "
                             "manifest_digest=None, config_digest=None)",
                             "Returns the shared typed preflight request for a TOML profile.")},
    {"launch", fast(burrowkit_launch), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("launch($self, argv=None)",
                             "Launches the profile command, or an explicit argv when supplied.")},
    {"request_escalation", fast(burrowkit_request_escalation), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("request_escalation($self, filesystem, network, reason)",
                             "Creates an additional-permission request for a future relaunch.")},
    {"launch_escalated", fast(burrowkit_launch_escalated), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("launch_escalated($self, escalation, grant, argv=None)",
                             "Relaunches the profile in a new sandbox after a trusted escalation\n"
                             "grant. The existing sandbox, if any, is never widened or "
                             "modified.")},
    {"close", close, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("close($self)",
                             "Releases the runtime handle. Existing process objects remain owned "
                             "by\ntheir own native child boundary.")},
    {"__enter__", enter_method, METH_NOARGS, BURROWKIT_SIGNATURE_DOC("__enter__($self)", "")},
    {"__exit__", fast(exit), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("__exit__($self, _ty, _value, _traceback)", "")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType burrowkit_class({
    .name = "burrowkit._burrowkit.Burrowkit",
    .doc = "A reusable resolved Burrowkit runtime.",
    .basicsize = sizeof(RuntimeObject),
    .dealloc = dealloc_runtime,
    .methods = burrowkit_methods,
});

}  // namespace

PyTypeObject* burrowkit_type() { return burrowkit_class.get(); }

PyResult<SharedRuntimeState> runtime_state(PyObject* self, ExceptionClass closed_as) {
  RuntimeObject* runtime = runtime_cast(self);
  std::lock_guard lock(runtime->state_mutex);
  if (!runtime->state) {
    raise_error(closed_as, "runtime is closed");
    return py_error();
  }
  return runtime->state;
}

}  // namespace burrowkit::python
