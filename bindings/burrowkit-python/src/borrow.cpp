// Borrow flag and its guards.
#include "borrow.hpp"

#include <utility>

#include "python.hpp"

namespace burrowkit::python {

// The CAS loop adds one to the shared count and stops at kExclusive. On failure,
// compare_exchange_weak reloads `current`, so if another reader moves the count from 1 to 2 in
// between, the loop just retries from 2. Acquire ordering pairs with the release in both release
// functions.
bool BorrowFlag::try_shared() noexcept {
  std::intptr_t current = state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) return false;
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

// The release ordering makes this call's writes visible to the next exclusive borrower, which
// acquires.
void BorrowFlag::release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

// This succeeds only from 0. A count of 3 running calls, or another exclusive borrow, fails at
// once without waiting.
bool BorrowFlag::try_exclusive() noexcept {
  std::intptr_t expected = 0;
  return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

// A plain store is enough, because nothing else can change kExclusive: try_shared refuses it and
// try_exclusive needs 0.
void BorrowFlag::release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

// The Python error is set before returning, so a caller only has to return null.
PyResult<SharedBorrow> SharedBorrow::acquire(BorrowFlag& flag) {
  if (!flag.try_shared()) {
    PyErr_SetString(PyExc_RuntimeError, "object is exclusively borrowed by another call");
    return py_error();
  }
  return SharedBorrow(&flag);
}

// Nulling the source's flag keeps the moved-from guard's destructor from releasing a second time.
SharedBorrow::SharedBorrow(SharedBorrow&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)) {}

SharedBorrow::~SharedBorrow() {
  if (flag_ != nullptr) flag_->release_shared();
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::acquire(BorrowFlag& flag) {
  if (!flag.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, "object is borrowed by a call in progress");
    return py_error();
  }
  return ExclusiveBorrow(&flag);
}

ExclusiveBorrow::ExclusiveBorrow(ExclusiveBorrow&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)) {}

ExclusiveBorrow::~ExclusiveBorrow() {
  if (flag_ != nullptr) flag_->release_exclusive();
}

}  // namespace burrowkit::python
