/*
 * Pulls JSON values one at a time from the reader's text, moving pos_ forward through it. Objects
 * and arrays are read by calling begin_object or begin_array and then looping on next_member or
 * next_element. Those return false both when the container closes and on error, so callers tell
 * the two apart with failed(). open_ keeps one entry per open container, recording whether it is
 * an object and whether it is still before its first entry. The first failure is kept with its
 * line and column, and every later call then returns false; finish checks that only white space
 * remains.
 */
#include "burrowkit/permissions/json_reader.hpp"

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::permissions {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

JsonPosition position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonPosition{line, offset - line_start + 1};
}

}  // namespace

std::string JsonError::message() const {
  if (!position_) return description_;
  return description_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

bool JsonReader::fail(std::string description, std::size_t offset) {
  // Later failures are dropped, so the reported position is that of the first problem.
  if (!error_) error_.emplace(std::move(description), position_of(text_, offset));
  return false;
}

void JsonReader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Classifies the next value by its first byte without consuming it. A 't' or 'f' counts as a
// boolean before the rest of the literal is checked.
bool JsonReader::peek(JsonKind& kind) {
  if (failed()) return false;
  skip_white_space();
  if (at_end()) return fail("unexpected end of input while reading a value", pos_);
  switch (text_[pos_]) {
    case '{':
      kind = JsonKind::Object;
      return true;
    case '[':
      kind = JsonKind::Array;
      return true;
    case '"':
      kind = JsonKind::String;
      return true;
    case 't':
    case 'f':
      kind = JsonKind::Boolean;
      return true;
    case 'n':
      kind = JsonKind::Null;
      return true;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        kind = JsonKind::Number;
        return true;
      }
      return fail("expected a value", pos_);
  }
}

bool JsonReader::begin_object() {
  JsonKind kind;
  if (!peek(kind)) return false;
  if (kind != JsonKind::Object) return fail_invalid_type("an object");
  ++pos_;
  open_.push_back(Open{true, true});
  return true;
}

bool JsonReader::begin_array() {
  JsonKind kind;
  if (!peek(kind)) return false;
  if (kind != JsonKind::Array) return fail_invalid_type("an array");
  ++pos_;
  open_.push_back(Open{false, true});
  return true;
}

// Records where the bracket was, steps past it and pops the container. Returning false lets
// next_member and next_element end the caller's loop.
bool JsonReader::close_container() {
  close_offset_ = pos_;
  ++pos_;
  open_.pop_back();
  return false;
}

bool JsonReader::next_member(std::string& name) {
  if (failed()) return false;
  skip_white_space();
  if (at_end()) return fail("unexpected end of input while reading an object", pos_);
  // The first member needs no comma, and an empty object may close here. After that, each member
  // must follow a comma, and a comma followed by `}` is refused.
  if (open_.back().first) {
    if (text_[pos_] == '}') return close_container();
    open_.back().first = false;
  } else {
    if (text_[pos_] == '}') return close_container();
    if (text_[pos_] != ',') return fail("expected `,` or `}` after an object member", pos_);
    ++pos_;
    skip_white_space();
    if (at_end()) return fail("unexpected end of input while reading an object", pos_);
    if (text_[pos_] == '}') return fail("trailing comma in an object", pos_);
  }
  if (text_[pos_] != '"') return fail("expected a member name in double quotes", pos_);
  member_offset_ = pos_;
  if (!read_string(name)) return false;
  skip_white_space();
  if (at_end()) return fail("unexpected end of input while reading an object", pos_);
  if (text_[pos_] != ':') return fail("expected `:` after a member name", pos_);
  // Leaves pos_ just past the colon, so the caller reads the member's value next.
  ++pos_;
  return true;
}

bool JsonReader::next_element() {
  if (failed()) return false;
  skip_white_space();
  if (at_end()) return fail("unexpected end of input while reading an array", pos_);
  // Same shape as next_member: true means an element follows and pos_ sits at its start.
  if (open_.back().first) {
    if (text_[pos_] == ']') return close_container();
    open_.back().first = false;
    return true;
  }
  if (text_[pos_] == ']') return close_container();
  if (text_[pos_] != ',') return fail("expected `,` or `]` after an array element", pos_);
  ++pos_;
  skip_white_space();
  if (at_end()) return fail("unexpected end of input while reading an array", pos_);
  if (text_[pos_] == ']') return fail("trailing comma in an array", pos_);
  return true;
}

bool JsonReader::read_literal(std::string_view literal) {
  // substr clamps at the end of the text, so a cut-off literal such as "nul" compares unequal and
  // fails instead of reading past the end.
  if (text_.substr(pos_, literal.size()) != literal) return fail("invalid literal", pos_);
  pos_ += literal.size();
  return true;
}

bool JsonReader::read_null() {
  JsonKind kind;
  if (!peek(kind)) return false;
  if (kind != JsonKind::Null) return fail_invalid_type("null");
  return read_literal("null");
}

bool JsonReader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("unexpected end of input while reading a string", pos_);
    char c = text_[pos_];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail("invalid hexadecimal digit in a \\u escape", pos_);
    }
    out = out * 16 + digit;
    ++pos_;
  }
  return true;
}

bool JsonReader::read_string(std::string& out) {
  JsonKind kind;
  if (!peek(kind)) return false;
  if (kind != JsonKind::String) return fail_invalid_type("a string");
  ++pos_;
  out.clear();
  while (true) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[run]);
      // Stops at the closing quote, a backslash, a control byte or any byte of a multi-byte
      // sequence; everything else is ASCII copied unchanged.
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return fail("unexpected end of input while reading a string", pos_);
    auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return true;
    }
    if (byte < 0x20) return fail("control character in a string", pos_);
    // A multi-byte sequence is checked by the UTF-8 decoder and then copied as its original bytes,
    // not re-encoded.
    if (byte >= 0x80) {
      base::Utf8Step step = base::decode_utf8_at(text_, pos_);
      if (!step.code_point) return fail("invalid UTF-8 in a string", pos_);
      out.append(text_.substr(pos_, step.length));
      pos_ += step.length;
      continue;
    }
    // A backslash escape.
    std::size_t escape_offset = pos_;
    ++pos_;
    if (at_end()) return fail("unexpected end of input while reading a string", pos_);
    char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit;
        if (!read_hex4(unit)) return false;
        // A low surrogate with no high one before it is refused. Errors from escapes point at the
        // backslash that starts them.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return fail("unpaired surrogate in a \\u escape", escape_offset);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return fail("unpaired surrogate in a \\u escape", escape_offset);
          }
          pos_ += 2;
          std::uint32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail("unpaired surrogate in a \\u escape", escape_offset);
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        return fail("invalid escape in a string", escape_offset);
    }
  }
}

// Scans one number by JSON grammar without converting it, setting integer only when it has neither
// a fraction nor an exponent. It expects pos_ at a '-' or a digit, as peek guarantees. "012" fails
// as a leading zero, while "1." and "1e" fail for lack of digits.
bool JsonReader::scan_number(std::string_view& token, bool& integer) {
  std::size_t start = pos_;
  integer = true;
  if (text_[pos_] == '-') ++pos_;
  if (at_end() || !is_digit(text_[pos_])) return fail("invalid number", pos_);
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail("invalid number: leading zero", start);
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail("invalid number", pos_);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail("invalid number", pos_);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

// Accepts only integer tokens from 0 to maximum. expected names the wanted type in messages, and
// every error points at the token's start.
bool JsonReader::read_unsigned(std::uint64_t maximum, std::string_view expected,
                               std::uint64_t& out) {
  JsonKind kind;
  if (!peek(kind)) return false;
  if (kind != JsonKind::Number) return fail_invalid_type(expected);
  std::size_t start = pos_;
  std::string_view token;
  bool integer;
  if (!scan_number(token, integer)) return false;
  if (!integer) {
    return fail("invalid type: floating point `" + std::string(token) + "`, expected " +
                    std::string(expected),
                start);
  }
  bool negative = token.front() == '-';
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : token.substr(negative ? 1 : 0)) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Sets the flag once value * 10 + digit would pass UINT64_MAX, e.g. 1844674407370955161
    // followed by 6.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // "-0" is zero; any other negative number is out of range.
  if (overflow || (negative && value != 0) || value > maximum) {
    return fail(
        "invalid value: integer `" + std::string(token) + "`, expected " + std::string(expected),
        start);
  }
  out = value;
  return true;
}

// Consumes one whole value of any shape without building it, using open_ instead of recursion.
// Containers are opened as they are met, and the inner loop walks to the next value, closing every
// container that ends, until the depth is back where it started. For [1,{"a":2}] it reads 1, opens
// the object, reads the name and 2, then closes `}` and `]` in one pass of the inner loop.
bool JsonReader::skip_value() {
  const std::size_t depth = open_.size();
  while (true) {
    JsonKind kind;
    if (!peek(kind)) return false;
    switch (kind) {
      case JsonKind::Null:
        if (!read_literal("null")) return false;
        break;
      case JsonKind::Boolean:
        if (!read_literal(text_[pos_] == 't' ? "true" : "false")) return false;
        break;
      case JsonKind::Number: {
        std::string_view token;
        bool integer;
        if (!scan_number(token, integer)) return false;
        break;
      }
      case JsonKind::String:
        if (!read_string(scratch_)) return false;
        break;
      case JsonKind::Array:
        if (!begin_array()) return false;
        break;
      case JsonKind::Object:
        if (!begin_object()) return false;
        break;
    }
    // Move to the start of the next value to skip, closing finished containers.
    while (open_.size() > depth) {
      bool more = open_.back().object ? next_member(scratch_) : next_element();
      // A false from next_member or next_element may also be an error, so failure is checked
      // before treating false as a close.
      if (failed()) return false;
      if (more) break;
    }
    if (open_.size() == depth) return true;
  }
}

// Call after the top-level value: only white space may follow it.
bool JsonReader::finish() {
  if (failed()) return false;
  skip_white_space();
  if (!at_end()) return fail("trailing characters", pos_);
  return true;
}

// Builds a message naming what was found instead. Numbers and strings are consumed so the token
// can be quoted, a string in its raw form with quotes and escapes. The position is the token's
// start, and a failure inside peek is kept instead of this one.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  JsonKind kind;
  if (!peek(kind)) return false;
  std::size_t start = pos_;
  std::string found;
  switch (kind) {
    case JsonKind::Null:
      found = "null";
      break;
    case JsonKind::Boolean:
      found = text_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case JsonKind::Number: {
      std::string_view token;
      bool integer;
      if (!scan_number(token, integer)) return false;
      found = (integer ? "integer `" : "floating point `") + std::string(token) + "`";
      break;
    }
    case JsonKind::String: {
      if (!read_string(scratch_)) return false;
      found = "string " + std::string(text_.substr(start, pos_ - start));
      break;
    }
    case JsonKind::Array:
      found = "an array";
      break;
    case JsonKind::Object:
      found = "an object";
      break;
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected), start);
}

}  // namespace burrowkit::permissions
