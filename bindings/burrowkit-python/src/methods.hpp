// Method table entries shared by the classes: the fast-call cast, and `close`,
// `__enter__` and `__exit__` of the closable classes.
#pragma once

#include "arguments.hpp"
#include "docstring.hpp"
#include "native_object.hpp"
#include "python.hpp"

namespace burrowkit::python {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// For a METH_FASTCALL | METH_KEYWORDS entry, which the table stores as a PyCFunction.
inline PyCFunction fast(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

template <class T>
PyObject* close_method(PyObject* self, PyObject*) {
  if (!close_object<T>(self)) return nullptr;
  Py_RETURN_NONE;
}

// Returns the object itself, also when it is closed.
inline PyObject* enter_method(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Closes like `close` and returns False, so an exception passing through is not
// suppressed.
template <class T>
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<3> parameters{"__exit__", {"_ty", "_value", "_traceback"}, 3};
  if (!parameters.parse(args, nargs, kwnames)) return nullptr;
  if (!close_object<T>(self)) return nullptr;
  Py_RETURN_FALSE;
}

}  // namespace burrowkit::python

// The three entries of a closable class's method table.
// clang-format off
#define BURROWKIT_CLOSABLE_METHODS(T, close_text)                                        \
  {"close", ::burrowkit::python::close_method<T>, METH_NOARGS,                           \
   BURROWKIT_SIGNATURE_DOC("close($self)", close_text)},                                 \
  {"__enter__", ::burrowkit::python::enter_method, METH_NOARGS,                          \
   BURROWKIT_SIGNATURE_DOC("__enter__($self)", "")},                                     \
  {"__exit__", ::burrowkit::python::fast(::burrowkit::python::exit_method<T>),           \
   METH_FASTCALL | METH_KEYWORDS,                                                        \
   BURROWKIT_SIGNATURE_DOC("__exit__($self, _ty, _value, _traceback)", "")}
// clang-format on
