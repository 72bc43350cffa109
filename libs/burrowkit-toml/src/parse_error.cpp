/*
 * Turns each ParseError kind into a short fixed English message. The switch reads only the kind,
 * so the text never contains anything taken from the document or from the error's position;
 * callers who want a location have to add it from the error themselves.
 */
#include "burrowkit/toml/parse_error.hpp"

namespace burrowkit::toml {

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
    case Kind::ControlCharacter:
      return "control character not allowed";
    case Kind::LoneCarriageReturn:
      return "carriage return without line feed";
    case Kind::ExpectedKey:
      return "expected a key";
    case Kind::ExpectedEquals:
      return "expected `=`";
    case Kind::ExpectedValue:
      return "expected a value";
    case Kind::ExpectedNewline:
      return "expected newline or comment";
    case Kind::ExpectedTableEnd:
      return "expected `]`";
    case Kind::ExpectedArrayTableEnd:
      return "expected `]]`";
    case Kind::ExpectedArraySeparator:
      return "expected `,` or `]`";
    case Kind::ExpectedInlineSeparator:
      return "expected `,` or `}`";
    case Kind::UnterminatedString:
      return "unterminated string";
    case Kind::InvalidEscape:
      return "invalid escape sequence";
    case Kind::InvalidUnicodeScalar:
      return "invalid unicode scalar value";
    case Kind::InvalidNumber:
      return "invalid number";
    case Kind::InvalidDateTime:
      return "invalid date-time";
    case Kind::DuplicateKey:
      return "duplicate key";
    case Kind::DuplicateTable:
      return "duplicate table";
    case Kind::InlineTableExtended:
      return "cannot extend an inline table";
    case Kind::StaticArrayExtended:
      return "cannot extend a static array";
    case Kind::ArrayOfTablesExtended:
      return "cannot extend an array of tables with a dotted key";
    case Kind::NestingTooDeep:
      return "nesting too deep";
  }
  // Reached only when kind_ matches none of the cases above, such as a value cast in from an
  // integer, so the function returns some text on every path.
  return "invalid TOML";
}

}  // namespace burrowkit::toml
