// Interpreter lock scopes. Blocking work runs inside a GilRelease so other Python
// threads keep running; code in that scope must not touch any Python object.
//
// Exit: once the interpreter finalizes, any thread but the finalizing one that asks for
// the lock is ended by the interpreter, on this Python with pthread_exit, which unwinds
// the thread's native stack. That unwind ends the host with std::terminate when it meets
// a frame that may not throw, and a thread that asks after finalization has finished
// finds the interpreter's state gone. So a scope that began before the interpreter
// finalized never asks once it has: the thread parks until the process ends (what
// newer interpreters do to such threads themselves). Every frame that may still be
// unwound that way, because it asked just before finalization began, must allow it.
#pragma once

#include <unistd.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "python.hpp"

namespace burrowkit::python {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Never returns; the process's exit ends the thread.
[[noreturn]] inline void park_for_good() {
  while (true) ::pause();
}

// Releases the interpreter lock held by the calling thread for its lifetime.
class GilRelease {
 public:
  // Holding the lock, this thread is either the finalizing one or finalization has not
  // begun: which, is known here and nowhere later.
  GilRelease() : finalizing_before_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
  // Not noexcept: a thread that asked for the lock just as finalization began is unwound
  // from inside it (see above).
  ~GilRelease() noexcept(false) { take_back(); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // True once the lock cannot be taken back: the interpreter began finalizing after this
  // scope did. The scope's end then parks the thread.
  bool lock_lost() const { return !finalizing_before_ && interpreter_finalizing(); }

  // Runs `work` with the lock held for a moment, then releases it again; once the lock is
  // lost, returns nothing instead, so that a blocking call can end and let go of what it
  // holds before the scope's end parks its thread.
  template <class F>
  std::optional<std::invoke_result_t<F>> with_gil(F&& work) {
    if (lock_lost()) return std::nullopt;
    PyEval_RestoreThread(state_);
    struct Release {
      GilRelease& scope;
      ~Release() { scope.state_ = PyEval_SaveThread(); }
    } release{*this};
    return std::forward<F>(work)();
  }

 private:
  void take_back() {
    if (lock_lost()) park_for_good();
    PyEval_RestoreThread(state_);
  }

  bool finalizing_before_;
  PyThreadState* state_;
};

// Holds the interpreter lock for its lifetime, from any thread, also one that holds it
// already (for work started without the lock that must create Python objects). Not for a
// thread that may still ask at exit: it has no GilRelease to tell it to stop asking.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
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
