// Interpreter lock scopes. Blocking work runs inside a GilRelease so other Python
// threads keep running; code in that scope must not touch any Python object.
#pragma once

#include <type_traits>
#include <utility>

#include "python.hpp"

namespace burrowkit::python {

// Releases the interpreter lock held by the calling thread for its lifetime.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for its lifetime, from any thread, also one that holds it
// already (for work started without the lock that must create Python objects).
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the interpreter lock released and returns its result, which is
// built without the lock and so must hold no Python object.
template <class F>
std::invoke_result_t<F> without_gil(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

}  // namespace burrowkit::python
