// `RuntimeContext`.
#include "runtime_context.hpp"

#include <utility>

#include "arguments.hpp"
#include "burrowkit/base/quote.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "native_object.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using RuntimeContextObject = ValueObject<RuntimeContextValue>;

// Both arguments default to None. A missing current_directory is taken from the process, and
// failing to read it raises a configuration error.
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
    *current = runtime::process_current_directory();
    if (!*current) return configuration_error("cannot determine current directory").raise();
  }
  // Each path is checked only for a leading slash and otherwise kept as written. "/a/../b" is
  // accepted unchanged, while "a/b" raises "current_directory must be absolute: " followed by the
  // quoted path.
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

// There are no setters, so a context never changes after construction.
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

}  // namespace

PyTypeObject* runtime_context_type() { return runtime_context_class.get(); }

const RuntimeContextValue& runtime_context_value(PyObject* object) {
  return object_cast<RuntimeContextObject>(object)->value;
}

// A null context means the argument was absent, and the process's context is built instead.
RuntimeContextValue context_or_current(PyObject* context_object) {
  if (context_object != nullptr) return runtime_context_value(context_object);
  return runtime::process_context();
}

// Only the first character is checked, so an empty path fails and any path starting with '/'
// passes through unchanged.
PyResult<std::string> absolute_path(std::string path, std::string_view name) {
  if (path.starts_with('/')) return path;
  std::string message(name);
  message += " must be absolute: ";
  message += base::quoted(path);
  configuration_error(std::move(message)).raise();
  return py_error();
}

}  // namespace burrowkit::python
