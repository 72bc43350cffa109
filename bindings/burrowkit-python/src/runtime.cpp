// `Burrowkit`: runtimes created from TOML, the checks that need no backend, the native
// resource directory and `close`. Creation checks its arguments with the interpreter
// lock held and runs the runtime's creation (loading, resolution, composition, the plan,
// its authorization and the backend's Bubblewrap probes) without it.
#include "burrowkit/runtime/runtime.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/config_error.hpp"
#include "burrowkit/runtime/profile_file.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "gil.hpp"
#include "methods.hpp"
#include "native_target.hpp"
#include "permission_objects.hpp"
#include "py_ref.hpp"
#include "runtime_context.hpp"
#include "runtime_state.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

// The Python object layout of `Burrowkit`. `ob_base` comes first, so a PyObject* for this object
// can be cast to RuntimeObject*. Python allocation runs no C++ constructors, so `new_runtime`
// builds the two C++ members in place and `dealloc_runtime` destroys them by hand.
struct RuntimeObject {
  PyObject ob_base;
  // Guards every read and replacement of `state`. `close_runtime` empties it and `runtime_state`
  // copies it, and both do so while holding this lock.
  std::mutex state_mutex;
  // Holds the created runtime until the object is closed. It is empty afterwards, and
  // `runtime_state` reports that as a closed runtime.
  SharedRuntimeState state;
};

// Only valid for objects of the `Burrowkit` type. This cast does not check the type.
RuntimeObject* runtime_cast(PyObject* self) { return reinterpret_cast<RuntimeObject*>(self); }

// An absent argument succeeds with a null pointer, so callers read null as "not given". Anything
// present must be an instance of `type`, or the conversion raises an error that names `where`.
PyResult<PyObject*> optional_instance(PyObject* value, PyTypeObject* type, ArgumentName where) {
  if (is_absent(value)) return nullptr;
  return to_instance(value, type, where);
}

// ---- native resources ----

// The directory of the `burrowkit` package: the extension module's own directory.
PyResult<std::string> package_directory() {
  // Importing a module that is already loaded returns the entry in sys.modules. This normally
  // finds the running extension itself.
  PyRef module = PyRef::steal(PyImport_ImportModule("burrowkit._burrowkit"));
  if (!module) {
    initialization_error_from_python().raise();
    return py_error();
  }
  // An object under that name that is not a module has no filename. A TypeError is set here so
  // that, as on the other failure paths, a Python error is pending when
  // initialization_error_from_python is called.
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
  // The encoding error is cleared so that the initialization error raised next is the only pending
  // exception.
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
  // Keeps everything before the last slash. "/site/burrowkit/_burrowkit.so" gives
  // "/site/burrowkit", and "/_burrowkit.so" gives "/" instead of an empty path.
  path.resize(slash == 0 ? 1 : slash);
  return path;
}

PyResult<std::string> native_resource_directory() {
  // The environment variable overrides the package location and is used as given, with no target
  // appended. It must be absolute, or a configuration error naming BURROWKIT_NATIVE_DIR is raised.
  if (const char* configured = std::getenv("BURROWKIT_NATIVE_DIR"); configured != nullptr) {
    return absolute_path(configured, "BURROWKIT_NATIVE_DIR");
  }
  auto path = package_directory();
  if (!path) return py_error();
  // Avoids a double slash when the package directory is "/". "/site/burrowkit" becomes
  // "/site/burrowkit/native/" followed by kNativeTarget, and "/" becomes "/native/" followed by
  // it.
  if (!path->ends_with('/')) *path += '/';
  *path += "native/";
  *path += kNativeTarget;
  return path;
}

// The interpreter's environment when it runs from a virtual environment (sys.prefix
// differs from sys.base_prefix), else none. A prefix that is no text is left out.
std::optional<std::string> virtual_environment() {
  // Both are borrowed references, and either may be null. Nothing here owns them.
  PyObject* prefix = PySys_GetObject("prefix");
  PyObject* base = PySys_GetObject("base_prefix");
  if (prefix == nullptr || base == nullptr || !PyUnicode_Check(prefix) || !PyUnicode_Check(base)) {
    return std::nullopt;
  }
  // PyUnicode_Compare returns -1 both for "less than" and for failure, so only a set error
  // indicator marks a failure. The error is cleared because a missing environment is not fatal
  // here.
  const int same = PyUnicode_Compare(prefix, base);
  if (same == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (same == 0) return std::nullopt;
  // Encoded with the file-system encoding, so the bytes match what the operating system uses, even
  // for names that are not valid UTF-8.
  PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(prefix));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The interpreter's bytecode cache root (sys.pycache_prefix) when one is set. Every
// module whose source the host imports, the standard library's included, is read back
// from below it at the host's next start, so all of it is the host's code. A prefix that
// is no text is left out.
std::optional<std::string> bytecode_cache_prefix() {
  PyObject* prefix = PySys_GetObject("pycache_prefix");
  if (prefix == nullptr || !PyUnicode_Check(prefix)) return std::nullopt;
  PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(prefix));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string path(PyBytes_AS_STRING(bytes.get()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  // An empty prefix is treated the same as an unset one.
  if (path.empty()) return std::nullopt;
  return path;
}

// Collected by `host_code` and registered by `create_runtime` only after a runtime exists.
// `directories` holds the directories to leave untouched, and `cache` holds the bytecode cache
// root separately.
struct HostCode {
  std::vector<std::string> directories;
  std::optional<std::string> cache;
};

// The code this host runs and the runtime's launches must leave as it is: the package
// (module, stub, native resources), the import-path directory that holds it (where a
// "sitecustomize.py" or a module named like a standard one would run first), the
// interpreter's virtual environment and its bytecode cache, which a command that could
// write them would turn into code the host runs next.
PyResult<HostCode> host_code(const std::string& native) {
  auto package = package_directory();
  if (!package) return py_error();
  HostCode code;
  // Adds the package's parent first. "/site/burrowkit" adds "/site", "/burrowkit" adds "/", and a
  // package at "/" adds no parent.
  if (auto slash = package->rfind('/'); slash != std::string::npos && *package != "/") {
    code.directories.push_back(slash == 0 ? "/" : package->substr(0, slash));
  }
  // The list keeps this order: parent, package, native resources, then the virtual environment
  // when there is one. Duplicates are not removed.
  code.directories.push_back(std::move(*package));
  code.directories.push_back(native);
  if (auto environment = virtual_environment()) {
    code.directories.push_back(std::move(*environment));
  }
  // A missing, non-text or unencodable cache prefix is left empty and never becomes an error.
  code.cache = bytecode_cache_prefix();
  return code;
}

// ---- creation ----

PyRef new_runtime(runtime::Runtime state) {
  // A null type or a failed allocation gives an empty PyRef, which `create_runtime` hands back as
  // null.
  PyTypeObject* type = burrowkit_type();
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  RuntimeObject* runtime = runtime_cast(object.get());
  // tp_alloc provides raw memory only, so the mutex and the shared state are constructed in place.
  // `dealloc_runtime` must destroy exactly these two.
  new (&runtime->state_mutex) std::mutex();
  // The runtime is moved once into a shared const allocation, and the state wraps that allocation.
  new (&runtime->state)
      SharedRuntimeState(std::make_shared<const runtime::Runtime>(std::move(state)));
  return object;
}

// The shared part of `from_toml` and `from_toml_file`, after argument conversion.
PyObject* create_runtime(std::string toml, runtime::SourceOrigin origin,
                         std::optional<std::string> profile_name, RuntimeContextValue context,
                         PyObject* grant_object, PyObject* request_object) {
  // The source is parsed first, so malformed TOML fails before any import or file-system lookup.
  // Native and host directories and the grant and request follow, all with the interpreter lock
  // held, because they use the Python API or Python objects.
  auto source = runtime::RuntimeSource::from_toml(std::move(toml), origin);
  if (!source) return raise_runtime_error(source.error());
  auto native_directory = native_resource_directory();
  if (!native_directory) return nullptr;
  auto code = host_code(*native_directory);
  if (!code) return nullptr;
  // The native resource directory is checked only after the host code has been gathered. A failure
  // here is raised as a runtime error.
  auto native = runtime::NativeResources::at(std::move(*native_directory));
  if (!native) return raise_runtime_error(native.error());

  runtime::RuntimeOptions options{
      .source = std::move(*source),
      .profile_name = std::move(profile_name),
      .context = std::move(context),
      .grant = std::nullopt,
      .request = std::nullopt,
  };
  // Both stay borrowed until the runtime exists.
  std::optional<Held<permissions::PermissionGrant>> grant;
  // Null means the argument was absent. `common_arguments` has already checked the type.
  if (grant_object != nullptr) {
    auto held = hold<permissions::PermissionGrant>(grant_object, ClosedKind::Grant);
    if (!held) return nullptr;
    grant.emplace(std::move(*held));
    // `options.grant` refers to the value held in `grant`, which lives until this function
    // returns, so it outlasts the creation call below.
    options.grant = **grant;
  }
  std::optional<Held<permissions::PermissionRequest>> request;
  if (request_object != nullptr) {
    auto held = hold<permissions::PermissionRequest>(request_object, ClosedKind::Request);
    if (!held) return nullptr;
    request.emplace(std::move(*held));
    options.request = **request;
  }

  // Creation runs without the interpreter lock. The lambda uses only C++ values captured by
  // reference, and all of them outlive the call.
  auto created = without_gil([&] { return runtime::Runtime::create(std::move(options), *native); });
  if (!created) return raise_runtime_error(created.error());
  // Host directories are registered only after creation succeeds, so a failed creation leaves the
  // registry unchanged.
  for (const std::string& directory : code->directories) {
    runtime::remember_host_code_directory(directory);
  }
  if (code->cache) runtime::remember_host_cache_directory(*code->cache);
  // If `new_runtime` fails, null is returned and the created runtime is destroyed along with
  // `created`.
  return new_runtime(std::move(*created)).release();
}

// The arguments both factories share after conversion. The three object pointers are borrowed from
// the call's arguments and are null when absent.
struct CommonArguments {
  std::optional<std::string> profile_name;
  PyObject* context = nullptr;
  PyObject* grant = nullptr;
  PyObject* request = nullptr;
};

// Reads positions 1 to 4 only, because position 0 (the TOML text or the file) differs between
// callers and each converts it itself. The first failure leaves its exception set, and later
// arguments are not checked.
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
  // Without a context argument, the value from runtime::process_context() is used.
  return create_runtime(std::move(*toml), runtime::SourceOrigin::Inline,
                        std::move(common->profile_name), context_or_current(common->context),
                        common->grant, common->request);
}

// Sets `config_path` of the pending configuration error when it has none.
void attach_config_path(const std::string& file) {
  // Only a pending BurrowkitConfigurationError is changed. Any other exception, or none, is left
  // as it is.
  PyObject* configuration = exception_type(ExceptionClass::BurrowkitConfigurationError);
  if (configuration == nullptr || !PyErr_ExceptionMatches(configuration)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns the pending value into an exception instance, so its attributes can be read
  // and set.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Owning the three references means every exit releases them. Only the final restore hands them
  // back to the error indicator.
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  // A missing attribute is treated like None: the AttributeError is cleared and the path is set.
  PyRef current = PyRef::steal(PyObject_GetAttrString(value, "config_path"));
  if (!current) PyErr_Clear();
  if (!current || current.get() == Py_None) {
    // Invalid UTF-8 in the path becomes replacement characters, so a file name that is not UTF-8
    // still gives a readable config_path.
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
  // A relative path is rejected, not resolved against the current directory. "burrow.toml" raises
  // "file must be absolute: " followed by the quoted path.
  auto path = absolute_path(std::move(*file), "file");
  if (!path) return nullptr;

  // The file is read without the interpreter lock. A read failure becomes a configuration error
  // carrying the failure's message.
  auto text = without_gil([&] { return runtime::read_profile_file(*path); });
  if (!text) return configuration_error(text.error().message()).raise();
  RuntimeContextValue context;
  if (common->context != nullptr) {
    // A given context is used as is, and the file's directory is then ignored.
    context = runtime_context_value(common->context);
  } else {
    // The directory as the file was found: ".." in a workspace path refuses the load.
    const std::string found = runtime::absolute_profile_path(*path);
    // For example, "/w/proj/burrow.toml" gives "/w/proj", and "/burrow.toml" gives "/". Only
    // current_directory is set, so minimal_path stays empty.
    auto slash = found.rfind('/');
    context.current_directory = slash == 0 ? "/" : found.substr(0, slash);
  }
  PyObject* runtime =
      create_runtime(std::move(*text), runtime::SourceOrigin::File, std::move(common->profile_name),
                     std::move(context), common->grant, common->request);
  // On failure, the file path is added to a pending configuration error. On success, the file is
  // registered with the runtime layer.
  if (runtime == nullptr) {
    attach_config_path(base::to_utf8_lossy(*path));
  } else {
    runtime::remember_profile_file(*path);
  }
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

  // This path only checks and creates nothing. The work runs without the interpreter lock, and
  // success returns None.
  auto checked = without_gil([&] { return runtime::check_profile(*toml, *profile_name, context); });
  if (!checked) return raise_runtime_error(checked.error());
  Py_RETURN_NONE;
}

PyObject* profile_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"profile_names", {"toml"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  // Empty TOML is refused before parsing, raised as a runtime error of kind EmptyConfiguration.
  if (toml->empty()) {
    return raise_runtime_error(
        runtime::RuntimeError::of(runtime::RuntimeError::Kind::EmptyConfiguration));
  }
  // Unlike creation and checking, this parse keeps the interpreter lock.
  auto config = config::Config::from_toml(*toml);
  if (!config) return raise_configuration_diagnostic(config.error());
  PyRef names = PyRef::steal(PyList_New(0));
  if (!names) return nullptr;
  // Names appear in the iteration order of `profiles()`, and each is decoded with "replace". If
  // any append fails, the partial list is dropped.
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
  // Receives the state so it is destroyed when this function returns, after the lock is released,
  // and never while the mutex is held.
  SharedRuntimeState dropped;
  {
    std::lock_guard lock(runtime->state_mutex);
    dropped = std::move(runtime->state);
    runtime->state.reset();
  }
  return {};
}

PyObject* close(PyObject* self, PyObject*) {
  // Closing a runtime that is already closed just empties an empty state again and succeeds.
  if (!close_runtime(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three exception arguments are required and then ignored.
  static constexpr Parameters<3> parameters{"__exit__", {"_ty", "_value", "_traceback"}, 3};
  if (!parameters.parse(args, nargs, kwnames)) return nullptr;
  if (!close_runtime(self)) return nullptr;
  // Returning False lets any exception from the `with` block propagate.
  Py_RETURN_FALSE;
}

void dealloc_runtime(PyObject* self) {
  RuntimeObject* runtime = runtime_cast(self);
  // Destroys the members that `new_runtime` built in place, in reverse order of construction,
  // before the memory returns to Python.
  runtime->state.~SharedRuntimeState();
  runtime->state_mutex.~mutex();
  Py_TYPE(self)->tp_free(self);
}

// The factories and checks are static methods. `launch`, `request_escalation`, `launch_escalated`,
// `close` and the context-manager pair act on an instance. The final null entry ends the table.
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

// basicsize covers the mutex and the state, so tp_alloc reserves room for both.
StaticType burrowkit_class({
    .name = "burrowkit._burrowkit.Burrowkit",
    .doc = "A reusable resolved Burrowkit runtime.",
    .basicsize = sizeof(RuntimeObject),
    .dealloc = dealloc_runtime,
    .methods = burrowkit_methods,
});

}  // namespace

PyTypeObject* burrowkit_type() { return burrowkit_class.get(); }

// The copy is taken under the same mutex that `close_runtime` holds. A caller therefore gets
// either the live state or a `closed_as` error "runtime is closed", never a state that is being
// emptied.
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
