// The generated table behind the quoted text form (see tools/quote_table_gen.cpp).
#pragma once

#include <cstddef>

namespace burrowkit::base::quote_table {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint and not adjacent.
extern const CodePointRange kEscaped[];
extern const std::size_t kEscapedCount;

// Whether the quoted form writes `c` as `\u{hex}`.
bool escaped(char32_t c);

}  // namespace burrowkit::base::quote_table
