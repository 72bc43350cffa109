// The native resource target of this build: the system name, a hyphen and the
// architecture; it names the subdirectory of the native resources as well.
#pragma once

#include <string_view>

#include "module_exports.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

#if defined(__x86_64__)
inline constexpr std::string_view kNativeTarget = "linux-x86_64";
#else
#error "the native resource target of this architecture is not defined"
#endif

// The implementation of `native_target()` and of the static method
// `Burrowkit.native_target()`; METH_NOARGS.
PyObject* native_target_function(PyObject* self, PyObject* unused);

// Adds the module function `native_target` and lists it in `__all__`.
PyResult<void> register_native_target(ModuleExports& exports);

}  // namespace burrowkit::python
