// Entry point of the TOML 1.1 reader.
#pragma once

#include <expected>
#include <string_view>

#include "burrowkit/toml/parse_error.hpp"
#include "burrowkit/toml/value.hpp"

namespace burrowkit::toml {

// Parses a whole document; the result is always a table (the root) spanning the text.
// Stops at the first syntax error. Nesting beyond kMaxNestingDepth (value.hpp) is one.
// Pure: no state, callable from any thread.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace burrowkit::toml
