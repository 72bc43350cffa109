#include "burrowkit/toml/parser.hpp"

namespace burrowkit::toml {

std::expected<Value, ParseError> parse(std::string_view text) {
  return Value::of_table(Table{}, Span{0, text.size()});
}

}  // namespace burrowkit::toml
