// Blocking whole-buffer reads and writes on a descriptor, retrying interruptions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "burrowkit/helper/error.hpp"

namespace burrowkit::helper {

// Fills `out` completely; the end of the stream before that is IoError::unexpected_end().
std::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> out);
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace burrowkit::helper
