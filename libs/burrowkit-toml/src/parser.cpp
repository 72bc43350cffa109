/*
 * Wraps the out-parameter document parser in std::expected, returning either the filled root table
 * or the first syntax error.
 */
#include "burrowkit/toml/parser.hpp"

#include "document_parser.hpp"

namespace burrowkit::toml {

std::expected<Value, ParseError> parse(std::string_view text) {
  Value root;
  if (auto error = detail::parse_document(text, root)) return std::unexpected(*error);
  return root;
}

}  // namespace burrowkit::toml
