// `RuntimeContext`: the paths a host supplies on purpose, held as the runtime's own
// context value.
#pragma once

#include <string>
#include <string_view>

#include "burrowkit/runtime/runtime_inputs.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

// The content of a `RuntimeContext`: paths as file-system bytes, both absolute.
using RuntimeContextValue = runtime::RuntimeContext;

// The value of a `RuntimeContext` object (the caller has checked its type).
const RuntimeContextValue& runtime_context_value(PyObject* object);

// The context argument (already checked to be a RuntimeContext, or null), else the
// process's current directory.
RuntimeContextValue context_or_current(PyObject* context_object);

// `path` unchanged when absolute; otherwise BurrowkitConfigurationError
// "<name> must be absolute: <quoted path>" is raised. Needs the interpreter lock.
PyResult<std::string> absolute_path(std::string path, std::string_view name);

}  // namespace burrowkit::python
