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
  // An error the system itself did not report but that callers treat as `errnum` (a
  // refusal by our own check), with its own text in place of the system's.
  OsError(int errnum, std::string text) : errnum_(errnum), text_(std::move(text)) {}
  // Captures the calling thread's errno.
  static OsError last();

  int code() const { return errnum_; }
  std::string message() const override { return text_.empty() ? os_error_text(errnum_) : text_; }

 private:
  int errnum_;
  std::string text_;
};

}  // namespace burrowkit::base
