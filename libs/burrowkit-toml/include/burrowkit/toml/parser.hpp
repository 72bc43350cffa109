// Entry point of the TOML 1.1 reader.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "burrowkit/toml/parse_error.hpp"
#include "burrowkit/toml/value.hpp"

namespace burrowkit::toml {

// Arrays, inline tables and table levels may nest this deep; more is refused so that a
// hostile document cannot exhaust the stack of the parser or of a recursive reader.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Parses a whole document. The result is always a table (the root) spanning the text.
// Stops at the first syntax error. Pure: no state, callable from any thread.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace burrowkit::toml
