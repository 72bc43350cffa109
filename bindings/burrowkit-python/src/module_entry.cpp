// The extension's only exported symbol: the interpreter creates the module object from
// the definition itself and then runs the execution slot (multi-phase initialization).
#include "module.hpp"

PyMODINIT_FUNC PyInit__burrowkit() {
  return PyModuleDef_Init(burrowkit::python::module_definition());
}
