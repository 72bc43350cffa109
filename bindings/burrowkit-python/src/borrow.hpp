// Per-object borrow flag. A method holds a shared borrow for its whole duration, also
// while it runs without the interpreter lock; `close` takes an exclusive borrow. So a
// `close` during a running call fails with RuntimeError and leaves the object open,
// instead of freeing native state under the running call.
#pragma once

#include <atomic>
#include <cstdint>

#include "py_result.hpp"

namespace burrowkit::python {

// Lives inside the Python object. Atomic because a borrow ends on whatever thread the
// call finishes, possibly without the interpreter lock.
class BorrowFlag {
 public:
  constexpr BorrowFlag() noexcept = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  bool try_shared() noexcept;
  void release_shared() noexcept;
  bool try_exclusive() noexcept;
  void release_exclusive() noexcept;

 private:
  static constexpr std::intptr_t kExclusive = -1;
  // 0: free; n > 0: n shared borrows; kExclusive: one exclusive borrow.
  std::atomic<std::intptr_t> state_{0};
};

class SharedBorrow {
 public:
  // Fails with RuntimeError (Python error set) while an exclusive borrow is held.
  static PyResult<SharedBorrow> acquire(BorrowFlag& flag);

  SharedBorrow(SharedBorrow&& other) noexcept;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow();

 private:
  explicit SharedBorrow(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  // Fails with RuntimeError (Python error set) while any other borrow is held.
  static PyResult<ExclusiveBorrow> acquire(BorrowFlag& flag);

  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow();

 private:
  explicit ExclusiveBorrow(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

}  // namespace burrowkit::python
