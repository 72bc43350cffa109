// The module definition and its execution, kept apart from the exported entry point so
// that tests embedding an interpreter can execute the module on a module object of
// their own.
#pragma once

#include "python.hpp"

namespace burrowkit::python {

// The execution slot: registers the classes, then `native_target`, then the exception
// classes. Returns 0, or -1 with the Python error set; the first failure stops it.
int execute_module(PyObject* module);

// The module definition for multi-phase initialization (static storage).
PyModuleDef* module_definition();

}  // namespace burrowkit::python
