// Operating-system failures, rendered "<message> (os error N)".
#pragma once

#include <string>

#include "burrowkit/base/error.hpp"

namespace burrowkit::base {

// "<strerror text> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

class OsError final : public Error {
 public:
  explicit OsError(int errnum) : errnum_(errnum) {}
  // Captures the calling thread's errno.
  static OsError last();

  int code() const { return errnum_; }
  std::string message() const override { return os_error_text(errnum_); }

 private:
  int errnum_;
};

}  // namespace burrowkit::base
