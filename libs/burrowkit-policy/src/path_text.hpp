// An allocation-free look at path text for a check that runs on every resolved rule:
// whether a relative path is already in its normal form. It agrees exactly with the
// general form built on `path::split_components`; the tests compare them over tables
// and random paths.
#pragma once

#include <string_view>

namespace burrowkit::policy::detail {

// True when `path` is non-empty, not rooted, and each of its '/'-separated segments
// is neither empty, "." nor "..": then its normal components joined by '/' are
// `path` itself.
bool is_plain_relative(std::string_view path);

}  // namespace burrowkit::policy::detail
