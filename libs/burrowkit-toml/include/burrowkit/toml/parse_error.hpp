// The first syntax error of a TOML document: what is wrong and the bytes it concerns.
// Callers render the line and column themselves from the span and the source text.
#pragma once

#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/toml/value.hpp"

namespace burrowkit::toml {

class ParseError final : public base::Error {
 public:
  enum class Kind {
    InvalidUtf8,              // "invalid UTF-8"
    ControlCharacter,         // "control character not allowed"
    LoneCarriageReturn,       // "carriage return without line feed"
    ExpectedKey,              // "expected a key"
    ExpectedEquals,           // "expected `=`"
    ExpectedValue,            // "expected a value"
    ExpectedNewline,          // "expected newline or comment"
    ExpectedTableEnd,         // "expected `]`"
    ExpectedArrayTableEnd,    // "expected `]]`"
    ExpectedArraySeparator,   // "expected `,` or `]`"
    ExpectedInlineSeparator,  // "expected `,` or `}`"
    UnterminatedString,       // "unterminated string"
    InvalidEscape,            // "invalid escape sequence"
    InvalidUnicodeScalar,     // "invalid unicode scalar value"
    InvalidNumber,            // "invalid number"
    InvalidDateTime,          // "invalid date-time"
    DuplicateKey,             // "duplicate key"
    DuplicateTable,           // "duplicate table"
    InlineTableExtended,      // "cannot extend an inline table"
    StaticArrayExtended,      // "cannot extend a static array"
    ArrayOfTablesExtended,    // "cannot extend an array of tables with a dotted key"
    NestingTooDeep,           // "nesting too deep"
  };

  ParseError(Kind kind, Span span) : kind_(kind), span_(span) {}

  Kind kind() const { return kind_; }
  // The offending bytes; never empty unless the text ended where more was needed, in
  // which case it is the empty span at the end of the text.
  Span span() const { return span_; }
  std::string message() const override;

 private:
  Kind kind_;
  Span span_;
};

}  // namespace burrowkit::toml
