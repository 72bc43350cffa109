// Module definition and execution. Importing touches no file, environment variable,
// thread or backend: execution only binds class objects and names.
#include "module.hpp"

#include "arguments.hpp"
#include "classes.hpp"
#include "exceptions.hpp"
#include "module_exports.hpp"
#include "native_target.hpp"

namespace burrowkit::python {
namespace {

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_burrowkit",
    "Registers the extension module and its structured errors.",
    0,        // no per-module state: everything lives in the once-per-process types
    nullptr,  // the one function is added during execution
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int execute_module(PyObject* module) {
  // Named after the loader method that runs this slot, the caller a host would see.
  if (!to_instance(module, &PyModule_Type, {"exec_module", "module"})) return -1;
  auto exports = ModuleExports::open(module);
  if (!exports || !register_classes(*exports) || !register_native_target(*exports) ||
      !register_exceptions(*exports)) {
    return -1;
  }
  return 0;
}

PyModuleDef* module_definition() { return &module_def; }

}  // namespace burrowkit::python
