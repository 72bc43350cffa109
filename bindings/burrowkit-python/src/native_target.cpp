// `native_target()`.
#include "native_target.hpp"

#include "docstring.hpp"

namespace burrowkit::python {
namespace {

// Kept in static storage because the created function refers to this definition for as long as it
// lives.
PyMethodDef native_target_definition = {
    "native_target", native_target_function, METH_NOARGS,
    BURROWKIT_SIGNATURE_DOC(
        "native_target()",
        "Returns the native resource target of this build, such as \"linux-x86_64\": the\n"
        "system name, a hyphen and the architecture. It names the subdirectory of the\n"
        "package's native/ directory that holds the helper and Bubblewrap.")};

}  // namespace

// Each call makes a new str from the compile-time text, with its length given explicitly, e.g.
// "linux-x86_64".
PyObject* native_target_function(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(kNativeTarget.data(),
                                     static_cast<Py_ssize_t>(kNativeTarget.size()));
}

// Binds `native_target` on the module and appends the name to `__all__`.
PyResult<void> register_native_target(ModuleExports& exports) {
  return exports.add_function(&native_target_definition);
}

}  // namespace burrowkit::python
