// An interpreter embedded in the test binary, so the binding layer can be tested
// directly, with helpers to make Python values and read the pending error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "py_ref.hpp"
#include "python.hpp"

namespace burrowkit::python::testing {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};

inline ::testing::Environment* const python_environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Evaluates a Python expression (with `pathlib` imported); fails the test on error.
inline PyRef eval(const char* expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
  PyDict_SetItemString(globals.get(), "pathlib", pathlib.get());
  PyRef result = PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), nullptr));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expression;
  }
  return result;
}

// The pending error as "<class name>: <str>", cleared; "" when none is pending.
inline std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value),
        owned_traceback = PyRef::steal(traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  PyRef str = PyRef::steal(PyObject_Str(value));
  text += ": ";
  text += str ? PyUnicode_AsUTF8(str.get()) : "<unprintable>";
  return text;
}

inline std::string repr(PyObject* object) {
  if (object == nullptr) return "<null>";
  PyRef text = PyRef::steal(PyObject_Repr(object));
  return PyUnicode_AsUTF8(text.get());
}

}  // namespace burrowkit::python::testing
