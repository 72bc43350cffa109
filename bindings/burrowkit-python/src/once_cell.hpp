// Process-wide one-time cell for objects that live until the process ends (the class
// and exception type objects). Exactly one creation succeeds per cell; a thread that
// needs the value while another creates it waits and then takes that result.
//
// The creator runs with the interpreter lock held and may release it inside (any
// allocation can run a collection that switches threads). So a waiter must never wait
// on the cell's mutex while holding the interpreter lock: it releases the lock first,
// takes the mutex, and only then takes the interpreter lock back.
#pragma once

#include <atomic>
#include <mutex>

#include "python.hpp"

namespace burrowkit::python {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() noexcept = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The stored value, creating it with `create` on first use. `create` returns the new
  // value, or null with the Python error set, in which case nothing is stored and a
  // later call tries again. Needs the interpreter lock.
  template <class F>
  T* get_or_create(F&& create) {
    if (T* value = value_.load(std::memory_order_acquire)) return value;
    PyThreadState* state = PyEval_SaveThread();
    std::unique_lock lock(mutex_);
    PyEval_RestoreThread(state);
    if (T* value = value_.load(std::memory_order_acquire)) return value;
    T* value = create();
    if (value != nullptr) value_.store(value, std::memory_order_release);
    return value;
  }

  // The value if it was created, else null; needs no lock.
  T* get() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace burrowkit::python
