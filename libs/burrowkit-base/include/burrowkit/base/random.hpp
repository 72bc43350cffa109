// Operating-system randomness (getrandom(2)).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::base {

// Fills `out` completely, retrying short reads and EINTR.
std::expected<void, OsError> fill_random(std::span<std::uint8_t> out);

}  // namespace burrowkit::base
