// `SandboxProcess` and `ProcessResult`.
#include "sandbox_process.hpp"

#include <string>
#include <utility>

#include "arguments.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "gil.hpp"
#include "methods.hpp"
#include "native_object.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using Process = runtime::SandboxProcess;

// Instance layout: the Python object header, then the shared handle. tp_alloc only provides raw
// zeroed memory, so new_sandbox_process builds the handle with placement new and
// dealloc_sandbox_process destroys it by hand. Every operation copies this handle first, so a
// process kept alive by a call in flight outlives a concurrent close on another thread.
struct SandboxProcessObject {
  PyObject ob_base;
  std::shared_ptr<Process> state;
};

using runtime::ExitCode;
using runtime::Stream;
using ProcessResultObject = ValueObject<ExitCode>;

// ExitCode is tested for emptiness and dereferenced by the getters below; an empty one is shown to
// Python as None.
PyRef new_process_result(ExitCode code) {
  return new_native_object<ProcessResultObject>(process_result_type(), code);
}

// Returns a copy, adding one reference; run_with_state calls this while the lock is still held,
// before the GilRelease is constructed.
std::shared_ptr<Process> state_of(PyObject* self) {
  return reinterpret_cast<SandboxProcessObject*>(self)->state;
}

// Runs `operation(process, released)` on the object's state without the interpreter
// lock. The call's own reference to the state is dropped before the lock is taken back,
// so when it is the last one the teardown does not hold up other threads. A call that
// cannot take the lock back, the interpreter having begun to finalize, keeps it: its
// thread parks, and a teardown now would race the process's exit, which ends the
// sandbox anyway.
template <class F>
auto run_with_state(PyObject* self, F&& operation) {
  std::shared_ptr<Process> state = state_of(self);
  GilRelease released;
  auto result = operation(*state, released);
  // The reset must come before the GilRelease destructor takes the lock back, so a last-reference
  // teardown runs unlocked. Destruction order alone would run it after the lock is retaken.
  if (!released.lock_lost()) state.reset();
  return result;
}

// Adapter for operations that need neither the release handle nor an interruption check.
template <class F>
auto run_released(PyObject* self, F&& operation) {
  return run_with_state(self, [&](Process& process, GilRelease&) { return operation(process); });
}

// A blocking call without the interpreter lock, taking it back every so often to run the
// signal handlers: a handler that raises ends the call, and its exception is the call's.
// Once the lock cannot be taken back the call ends too, and its thread parks.
template <class F>
auto run_interruptible(PyObject* self, F&& operation) {
  return run_with_state(self, [&](Process& process, GilRelease& released) {
    // Called by the runtime between waits: it briefly retakes the lock to run signal handlers. An
    // empty result from with_gil, when the lock could not be retaken, counts as interrupted, so
    // the blocking call stops.
    const runtime::Interruption interrupted = [&released] {
      return released.with_gil([] { return PyErr_CheckSignals() != 0; }).value_or(true);
    };
    return operation(process, interrupted);
  });
}

// An Interrupted error whose handler already set an exception returns null so that exception
// propagates. Every other error, including an Interrupted one with nothing set, goes through
// raise_runtime_error.
PyObject* raise(const runtime::RuntimeError& error) {
  // The handler's exception is already set.
  if (error.kind() == runtime::RuntimeError::Kind::Interrupted && PyErr_Occurred() != nullptr) {
    return nullptr;
  }
  return raise_runtime_error(error);
}

PyObject* process_id(PyObject* self, PyObject*) {
  auto id = run_released(self, [](Process& process) { return process.id(); });
  if (!id) return raise(id.error());
  // The identifier converts through unsigned long.
  return PyLong_FromUnsignedLong(*id);
}

// One instantiation per stream; the method table binds it for stdin, stdout and stderr.
template <Stream S>
PyObject* has_stream(PyObject* self, PyObject*) {
  auto present = run_released(self, [](Process& process) { return process.has_stream(S); });
  if (!present) return raise(present.error());
  return PyBool_FromLong(*present ? 1 : 0);
}

template <Stream S>
PyObject* read_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The method name is chosen at compile time so argument errors name read_stdout or read_stderr
  // as called.
  static constexpr Parameters<1> parameters{
      S == Stream::Stdout ? "read_stdout" : "read_stderr", {"size"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto size = to_u64((*given)[0], parameters[0]);
  if (!size) return nullptr;
  // A zero size returns empty bytes at once, without releasing the lock or touching the process.
  if (*size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  auto bytes = run_interruptible(self, [&](Process& process, const auto& interrupted) {
    return process.read(S, *size, interrupted);
  });
  if (!bytes) return raise(bytes.error());
  // The bytes are copied into a new Python object; the native buffer is freed when the lambda's
  // result goes out of scope.
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* write_stdin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"write_stdin", {"data"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  // to_bytes accepts bytes, bytearray or a sequence of integers in range(0, 256), as the
  // conversion tests show.
  auto data = to_bytes((*given)[0], parameters[0]);
  if (!data) return nullptr;
  auto written = run_interruptible(self, [&](Process& process, const auto& interrupted) {
    return process.write_stdin(*data, interrupted);
  });
  if (!written) return raise(written.error());
  return PyLong_FromSize_t(*written);
}

PyObject* close_stdin(PyObject* self, PyObject*) {
  auto closed = run_released(self, [](Process& process) { return process.close_stdin(); });
  if (!closed) return raise(closed.error());
  Py_RETURN_NONE;
}

PyObject* try_wait(PyObject* self, PyObject*) {
  // The result nests twice: the outer level holds the error, the inner level holds the exit code
  // once the process has finished.
  auto result = run_released(self, [](Process& process) { return process.try_wait(); });
  if (!result) return raise(result.error());
  if (!*result) Py_RETURN_NONE;
  // release() hands the new reference to the interpreter as the return value.
  return new_process_result(**result).release();
}

PyObject* wait(PyObject* self, PyObject*) {
  // The same function also serves the wait_for alias in the method table.
  auto result = run_interruptible(
      self, [](Process& process, const auto& interrupted) { return process.wait(interrupted); });
  if (!result) return raise(result.error());
  return new_process_result(*result).release();
}

PyObject* kill(PyObject* self, PyObject*) {
  auto killed = run_released(self, [](Process& process) { return process.kill(); });
  if (!killed) return raise(killed.error());
  Py_RETURN_NONE;
}

PyObject* close(PyObject* self, PyObject*) {
  auto closed = run_released(self, [](Process& process) { return process.close(); });
  if (!closed) return raise(closed.error());
  Py_RETURN_NONE;
}

// The three arguments are parsed only to enforce the protocol's arity; their values are ignored.
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<3> parameters{"__exit__", {"_ty", "_value", "_traceback"}, 3};
  if (!parameters.parse(args, nargs, kwnames)) return nullptr;
  auto closed = run_released(self, [](Process& process) { return process.close(); });
  if (!closed) return raise(closed.error());
  // Returning False lets any exception raised in the with block propagate.
  Py_RETURN_FALSE;
}

// Freeing a process that was never closed tears its sandbox down (a kill confirmed for
// up to seconds); that wait runs without the interpreter lock.
void dealloc_sandbox_process(PyObject* self) {
  // The handle is moved out first and the emptied field's destructor run explicitly, ending the
  // lifetime started by placement new.
  std::shared_ptr<Process> state = std::move(reinterpret_cast<SandboxProcessObject*>(self)->state);
  reinterpret_cast<SandboxProcessObject*>(self)->state.~shared_ptr();
  // A non-empty handle may be the last reference. Resetting it with the lock released keeps the
  // sandbox teardown from blocking other Python threads.
  if (state) {
    GilRelease released;
    state.reset();
  }
  Py_TYPE(self)->tp_free(self);
}

// The table ends with an all-null sentinel entry; wait and wait_for share one C function.
PyMethodDef sandbox_process_methods[] = {
    {"id", process_id, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("id($self)", "Returns the native process identifier.")},
    {"has_stdin", has_stream<Stream::Stdin>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stdin($self)", "Returns whether stdin is connected to a pipe.")},
    {"has_stdout", has_stream<Stream::Stdout>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stdout($self)",
                             "Returns whether stdout is connected to a pipe.")},
    {"has_stderr", has_stream<Stream::Stderr>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stderr($self)",
                             "Returns whether stderr is connected to a pipe.")},
    {"read_stdout", fast(read_stream<Stream::Stdout>), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("read_stdout($self, size)", "Reads up to `size` bytes from stdout.")},
    {"read_stderr", fast(read_stream<Stream::Stderr>), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("read_stderr($self, size)", "Reads up to `size` bytes from stderr.")},
    {"write_stdin", fast(write_stdin), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("write_stdin($self, data)",
                             "Writes bytes to stdin and returns the number written.")},
    {"close_stdin", close_stdin, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("close_stdin($self)", "Closes the stdin pipe.")},
    {"try_wait", try_wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("try_wait($self)",
                             "Returns the result without waiting, or `None` while running.")},
    {"wait", wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("wait($self)",
                             "Waits until the process exits or its configured timeout fires.")},
    {"kill", kill, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("kill($self)",
                             "Terminates and confirms the complete sandbox boundary.")},
    {"close", close, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("close($self)",
                             "Terminates the process if needed and releases its native streams.")},
    {"wait_for", wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("wait_for($self)", "Compatibility alias for `wait()`.")},
    {"__enter__", enter_method, METH_NOARGS, BURROWKIT_SIGNATURE_DOC("__enter__($self)", "")},
    {"__exit__", fast(exit), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("__exit__($self, _ty, _value, _traceback)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor is given, so StaticType marks the class as not instantiable; instances come only
// from new_sandbox_process.
StaticType sandbox_process_class({
    .name = "burrowkit._burrowkit.SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
    .basicsize = sizeof(SandboxProcessObject),
    .dealloc = dealloc_sandbox_process,
    .methods = sandbox_process_methods,
});

PyObject* get_exit_code(PyObject* self, void*) {
  const ExitCode& code = object_cast<ProcessResultObject>(self)->value;
  if (!code) Py_RETURN_NONE;
  // Any present code, including a negative one, converts through long.
  return PyLong_FromLong(*code);
}

PyGetSetDef process_result_getset[] = {
    {"exit_code", get_exit_code, nullptr,
     "The exit code, or `None` when the OS reports signal-style termination.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For example, code 3 gives "<ProcessResult exit_code=3>" and an empty code gives "<ProcessResult
// exit_code=None>".
PyObject* process_result_repr(PyObject* self) {
  const ExitCode& code = object_cast<ProcessResultObject>(self)->value;
  return text_object("<ProcessResult exit_code=" + (code ? std::to_string(*code) : "None") + ">")
      .release();
}

// Also has no constructor; its instances come only from new_process_result.
StaticType process_result_class({
    .name = "burrowkit._burrowkit.ProcessResult",
    .doc = "The result of a completed sandbox process.",
    .basicsize = sizeof(ProcessResultObject),
    .dealloc = dealloc_native_object<ProcessResultObject>,
    .getset = process_result_getset,
    .repr = process_result_repr,
});

}  // namespace

// Both accessors return a borrowed type, or null with the Python error set when readying failed.
PyTypeObject* sandbox_process_type() { return sandbox_process_class.get(); }
PyTypeObject* process_result_type() { return process_result_class.get(); }

PyRef new_sandbox_process(std::shared_ptr<Process> state) {
  PyTypeObject* type = sandbox_process_type();
  // A failed readying has already set the Python error, so the empty reference is enough.
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  // The zeroed memory holds no live shared_ptr, so one is constructed in place here;
  // dealloc_sandbox_process later destroys it explicitly.
  new (&reinterpret_cast<SandboxProcessObject*>(object.get())->state)
      std::shared_ptr<Process>(std::move(state));
  return object;
}

}  // namespace burrowkit::python
