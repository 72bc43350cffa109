// Module bindings and `__all__`.
#include "module_exports.hpp"

#include <utility>

namespace burrowkit::python {

PyResult<ModuleExports> ModuleExports::open(PyObject* module) {
  // Only a missing attribute counts as "no `__all__` yet". Any other failure of the lookup is
  // passed on.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The new list is bound on the module at once, so later `add` calls append to the list the
    // module exposes.
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return py_error();
  } else if (!PyList_Check(all.get())) {
    // A tuple or any other non-list `__all__` is refused rather than replaced, because `add`
    // appends with PyList_Append.
    PyErr_SetString(PyExc_TypeError, "module attribute '__all__' must be a list");
    return py_error();
  }
  return ModuleExports(module, std::move(all));
}

PyResult<void> ModuleExports::add(const char* name, PyObject* object) {
  // Binding comes first, so a name that fails to bind never reaches `__all__`.
  if (PyModule_AddObjectRef(module_, name, object) < 0) return py_error();
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all_.get(), key.get()) < 0) return py_error();
  return {};
}

PyResult<void> ModuleExports::add_function(PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module_));
  if (!module_name) return py_error();
  // The module is self and its name the `__module__` of the new function.
  PyRef function = PyRef::steal(PyCFunction_NewEx(definition, module_, module_name.get()));
  if (!function) return py_error();
  return add(definition->ml_name, function.get());
}

}  // namespace burrowkit::python
