// Binds names on the module and lists them in `__all__` in binding order, so
// `from burrowkit._burrowkit import *` exports exactly what the module registered.
#pragma once

#include <utility>

#include "py_ref.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

class ModuleExports {
 public:
  // Uses the module's `__all__` list, creating an empty one if it has none.
  static PyResult<ModuleExports> open(PyObject* module);

  // Binds `object` (borrowed) under `name` and appends `name` to `__all__`.
  PyResult<void> add(const char* name, PyObject* object);
  // Creates the function `definition` (static storage) on the module, then as `add`.
  PyResult<void> add_function(PyMethodDef* definition);

 private:
  ModuleExports(PyObject* module, PyRef all) noexcept : module_(module), all_(std::move(all)) {}
  PyObject* module_;  // borrowed: the module outlives its execution
  PyRef all_;
};

}  // namespace burrowkit::python
