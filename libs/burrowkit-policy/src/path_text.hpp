// Allocation-free looks at path text for the checks that run on every resolved rule:
// whether a relative path is already in its normal form, and containment by whole
// components. Both agree exactly with the general forms built on
// `path::split_components`; the tests compare them over tables and random paths.
#pragma once

#include <string_view>

namespace burrowkit::policy::detail {

// True when `path` is non-empty, not rooted, and each of its '/'-separated segments
// is neither empty, "." nor "..": then its normal components joined by '/' are
// `path` itself.
bool is_plain_relative(std::string_view path);

// `path::is_within(path, root)`, without splitting either path into a list.
bool is_within(std::string_view path, std::string_view root);

}  // namespace burrowkit::policy::detail
