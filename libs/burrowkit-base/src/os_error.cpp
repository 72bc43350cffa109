#include "burrowkit/base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace burrowkit::base {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

OsError OsError::last() { return OsError(errno); }

}  // namespace burrowkit::base
