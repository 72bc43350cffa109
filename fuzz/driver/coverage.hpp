// Edge coverage for the g++ fuzz builds. The project's libraries are compiled there with
// -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc on every edge; this
// records each edge's address in a bitmap so a driver can tell when an input reached code
// no earlier input did.
#pragma once

#include <cstddef>

namespace burrowkit::fuzz {

// Forgets the edges seen since the last call and reports how many of them were seen for
// the first time in this process.
std::size_t take_new_edges();

// Edges seen so far.
std::size_t edges_seen();

}  // namespace burrowkit::fuzz
