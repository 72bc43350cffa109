// A small pull reader for strict JSON (RFC 8259) that reports where reading stopped as
// "at line L column C". The store's record readers drive it member by member, so they can
// refuse duplicate members, skip unknown ones and accept a record as an object or as an
// array, which a general-purpose document tree would hide from them.
//
// Errors are sticky: the first failure is kept, every later call returns false, and the
// caller fetches the failure with `error()`. Columns count bytes from 1; an error points at
// the byte where the offending token starts (the end of input for a truncated text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::permissions {

struct JsonPosition {
  std::size_t line;
  std::size_t column;
  bool operator==(const JsonPosition&) const = default;
};

class JsonError final : public base::Error {
 public:
  JsonError(std::string description, std::optional<JsonPosition> position)
      : description_(std::move(description)), position_(position) {}

  const std::string& description() const { return description_; }
  const std::optional<JsonPosition>& position() const { return position_; }
  // The description, followed by " at line L column C" when there is a position.
  std::string message() const override;

 private:
  std::string description_;
  std::optional<JsonPosition> position_;
};

// What the next value is, decided by its first byte.
enum class JsonKind { Null, Boolean, Number, String, Array, Object };

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space and classifies the next value without consuming it.
  [[nodiscard]] bool peek(JsonKind& kind);
  // Byte offset of the next unread byte (after `peek`: the start of the next value).
  std::size_t offset() const { return pos_; }

  // Consumes "{" or "[" (the next value must be of that kind).
  [[nodiscard]] bool begin_object();
  [[nodiscard]] bool begin_array();
  // Reads the next member's name and its colon. False when the object closes (the
  // closing brace is consumed) or on failure; tell the two apart with `failed()`.
  [[nodiscard]] bool next_member(std::string& name);
  // Offset of the name that `next_member` read last (its opening quote).
  std::size_t member_offset() const { return member_offset_; }
  // Positions the reader at the next element. False when the array closes (the closing
  // bracket is consumed) or on failure.
  [[nodiscard]] bool next_element();
  // Offset of the closing bracket or brace consumed last.
  std::size_t close_offset() const { return close_offset_; }

  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_string(std::string& out);
  // An integer token from 0 to `maximum`; anything else fails as an invalid type or value
  // naming `expected` (for example "an unsigned 32-bit integer").
  [[nodiscard]] bool read_unsigned(std::uint64_t maximum, std::string_view expected,
                                   std::uint64_t& out);
  // Consumes one complete value of any kind, checking its syntax; nesting depth costs heap,
  // not stack.
  [[nodiscard]] bool skip_value();
  // Only white space may follow the document.
  [[nodiscard]] bool finish();

  // Records `description` at `offset` unless a failure is already recorded; returns false.
  bool fail(std::string description, std::size_t offset);
  // "invalid type: <the next value, described>, expected <expected>" at the next value.
  bool fail_invalid_type(std::string_view expected);

  bool failed() const { return error_.has_value(); }
  // The first failure; only valid when `failed()`.
  const JsonError& error() const { return *error_; }

 private:
  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  bool read_literal(std::string_view literal);
  // Scans a number token; on success `integer` tells whether it has neither fraction nor
  // exponent.
  bool scan_number(std::string_view& token, bool& integer);
  bool read_hex4(std::uint32_t& out);
  // Consumes the closing bracket or brace of the innermost container; returns false.
  bool close_container();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t member_offset_ = 0;
  std::size_t close_offset_ = 0;
  struct Open {
    bool object;
    bool first;  // no member or element read yet
  };
  std::vector<Open> open_;
  std::optional<JsonError> error_;
  std::string scratch_;
};

}  // namespace burrowkit::permissions
