// Allocation-free path text checks.
#include "path_text.hpp"

#include <cstddef>

namespace burrowkit::policy::detail {

// Splits on '/' in place with no allocation, and fails on the first segment that normalizing would
// drop or reject, such as an empty segment, "." or "..".
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  const char* const text = path.data();
  const std::size_t size = path.size();
  std::size_t start = 0;
  // The loop runs to i == size so that the last segment is checked too; "a/b/" ends in an empty
  // segment and gives false.
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && text[i] != '/') continue;
    const std::size_t length = i - start;
    if (length == 0) return false;
    if (text[start] == '.' && (length == 1 || (length == 2 && text[start + 1] == '.'))) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace burrowkit::policy::detail
