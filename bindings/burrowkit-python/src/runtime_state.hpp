// What a `Burrowkit` object holds: one immutable runtime, shared by reference count
// between the object and every call in flight, so a launch keeps working on its own copy
// of the handle while another thread closes the runtime.
#pragma once

#include <memory>

#include "burrowkit/runtime/runtime.hpp"
#include "exceptions.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

using SharedRuntimeState = std::shared_ptr<const runtime::Runtime>;

// A new reference to the runtime of `self`; a closed runtime raises `closed_as`
// "runtime is closed". Needs the interpreter lock.
PyResult<SharedRuntimeState> runtime_state(PyObject* self, ExceptionClass closed_as);

// `Burrowkit` methods defined beside launches and escalations (METH_FASTCALL | METH_KEYWORDS).
PyObject* burrowkit_launch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* burrowkit_request_escalation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
PyObject* burrowkit_launch_escalated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace burrowkit::python
