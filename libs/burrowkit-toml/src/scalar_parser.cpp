// Scalars: the four string forms with their escapes, integers, floats and date-times.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "burrowkit/base/utf8.hpp"
#include "document_parser.hpp"

namespace burrowkit::toml::detail {

namespace {

using Kind = ParseError::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Any base other than 2, 8 or 16 is treated as decimal, and hexadecimal accepts letters in both
// cases.
bool is_digit_of(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 16:
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    default:
      return is_digit(c);
  }
}

// Meaningful only for a byte that already passed is_digit_of for its base: any other byte falls to
// the last line, so 'G' gives 16.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Everything that can continue a number or date-time token; used to find where a
// malformed one ends so that the error covers all of it.
bool is_token_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
         c == '+' || c == '-' || c == ':';
}

// Consumes `digit (_? digit)*` from `s` at `i`; an underscore must sit between two
// digits. Returns the number of digits consumed.
std::size_t scan_digits(std::string_view s, std::size_t& i, int base) {
  std::size_t count = 0;
  while (i < s.size()) {
    if (is_digit_of(s[i], base)) {
      ++i;
      ++count;
    } else if (s[i] == '_' && count > 0 && i + 1 < s.size() && is_digit_of(s[i + 1], base)) {
      ++i;
    } else {
      break;
    }
  }
  return count;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Accumulates the digits of `s` (underscores skipped); false when the magnitude does not
// fit 128 bits.
bool accumulate(std::string_view s, int base, UInt128& out) {
  constexpr UInt128 kMax = ~UInt128{0};
  // Beyond `limit` a value times `base` no longer fits; below it only the added digit can
  // carry past the top, which shows as a sum below the digit. Constant divisors, so no
  // 128-bit division runs per digit.
  const UInt128 limit = base == 10   ? kMax / 10
                        : base == 16 ? kMax / 16
                        : base == 8  ? kMax / 8
                                     : kMax / 2;
  UInt128 value = 0;
  for (char c : s) {
    if (c == '_') continue;
    // digit_value is trusted because every caller has already checked these bytes with scan_digits
    // for the same base.
    const auto digit = static_cast<unsigned>(digit_value(c));
    // When value is at most kMax / base, value * base still fits and only adding the digit can
    // wrap. A wrapped sum is smaller than the digit added, which the next check catches.
    if (value > limit) return false;
    const UInt128 next = value * static_cast<unsigned>(base) + digit;
    if (next < digit) return false;
    value = next;
  }
  out = value;
  return true;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be between 1 and 12, which parse_datetime checks before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

bool DocumentParser::append_string_chars(std::string& out, char delimiter) {
  const std::size_t run_start = pos_;
  const ByteClass plain = delimiter == '"' ? kBasicPlainByte : kLiteralPlainByte;
  // The plain run stops at the delimiter, a backslash, a line end, a control byte or any non-ASCII
  // byte.
  pos_ = run_end(pos_, plain);
  out.append(text_.substr(run_start, pos_ - run_start));
  // Returns right after a non-empty plain run, even if more text follows, so the caller looks at
  // the stopping byte first. That byte may close the string, start an escape or end the line.
  if (pos_ > run_start || at_end()) return true;

  const auto byte = static_cast<unsigned char>(text_[pos_]);
  if (byte == '\t') {
    out.push_back('\t');
    ++pos_;
    return true;
  }
  // An ASCII byte that gets this far is neither plain nor a tab, because callers handle the
  // delimiter, backslash and line breaks first. It is a control byte, DEL (0x7F) or a carriage
  // return without a line feed.
  if (byte < 0x80) return fail(Kind::ControlCharacter, Span{pos_, pos_ + 1});
  const base::Utf8Step step = base::decode_utf8_at(text_, pos_);
  // A sequence that decodes is copied byte for byte. A failed decode reports a span of the length
  // the decoder gives.
  if (!step.code_point) return fail(Kind::InvalidUtf8, Span{pos_, pos_ + step.length});
  out.append(text_.substr(pos_, step.length));
  pos_ += step.length;
  return true;
}

// pos_ must sit on the opening quote. The fast path covers a body with no escapes or non-ASCII
// bytes: for "abc" at position 0, run_end returns 4, the quote is there, three bytes are appended
// and pos_ becomes 5.
bool DocumentParser::parse_basic_string(std::string& out) {
  const std::size_t start = pos_;
  // Most strings are printable ASCII without escapes: take those in one piece.
  const std::size_t end = run_end(start + 1, kBasicPlainByte);
  if (end < text_.size() && text_[end] == '"') {
    out.append(text_.data() + start + 1, end - start - 1);
    pos_ = end + 1;
    return true;
  }
  // The slow path scans again from just after the quote, since the fast path appended nothing.
  ++pos_;  // '"'
  for (;;) {
    // A line break before the closing quote ends a one-line string. The error spans from the
    // opening quote to the break.
    if (at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
      return fail(Kind::UnterminatedString, Span{start, pos_});
    }
    const char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
    } else if (!append_string_chars(out, '"')) {
      return false;
    }
  }
}

bool DocumentParser::parse_literal_string(std::string& out) {
  const std::size_t start = pos_;
  // Same fast path as the basic form. A backslash is not plain here, so it sends the string to the
  // slow loop.
  const std::size_t end = run_end(start + 1, kLiteralPlainByte);
  if (end < text_.size() && text_[end] == '\'') {
    out.append(text_.data() + start + 1, end - start - 1);
    pos_ = end + 1;
    return true;
  }
  ++pos_;  // '\''
  for (;;) {
    if (at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
      return fail(Kind::UnterminatedString, Span{start, pos_});
    }
    if (peek() == '\'') {
      ++pos_;
      return true;
    }
    // Literal strings have no escapes, so the backslash is copied as it stands.
    if (peek() == '\\') {
      out.push_back('\\');
      ++pos_;
    } else if (!append_string_chars(out, '\'')) {
      return false;
    }
  }
}

// pos_ must sit on the backslash. The whole escape is consumed and its decoded bytes are appended
// to out.
bool DocumentParser::parse_escape(std::string& out) {
  const std::size_t start = pos_;
  ++pos_;  // '\\'
  if (at_end()) return fail(Kind::InvalidEscape, Span{start, pos_});
  const char c = text_[pos_++];
  std::size_t hex_digits = 0;
  switch (c) {
    case 'b':
      out.push_back('\b');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 'e':
      out.push_back('\x1B');
      return true;
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case 'x':
      hex_digits = 2;
      break;
    case 'u':
      hex_digits = 4;
      break;
    case 'U':
      hex_digits = 8;
      break;
    default: {
      // Cover the whole character after the backslash, however many bytes it has.
      const std::size_t length = base::decode_utf8_at(text_, start + 1).length;
      return fail(Kind::InvalidEscape, Span{start, start + 1 + length});
    }
  }
  char32_t code_point = 0;
  for (std::size_t i = 0; i < hex_digits; ++i) {
    // With too few hex digits, the error runs from the backslash to the first byte that is not
    // one.
    if (at_end() || !is_digit_of(peek(), 16)) return fail(Kind::InvalidEscape, Span{start, pos_});
    code_point = code_point * 16 + static_cast<char32_t>(digit_value(text_[pos_++]));
  }
  // Rejects surrogate halves and anything above 0x10FFFF, which \U can spell with values up to
  // 0xFFFFFFFF.
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    return fail(Kind::InvalidUnicodeScalar, Span{start, pos_});
  }
  base::append_utf8(out, code_point);
  return true;
}

bool DocumentParser::parse_multiline_basic_string(std::string& out) {
  const std::size_t start = pos_;
  pos_ += 3;
  consume_newline();  // a newline right after the opening delimiter is not content
  for (;;) {
    // The error covers only the opening delimiter.
    if (at_end()) return fail(Kind::UnterminatedString, Span{start, start + 3});
    const char c = peek();
    if (c == '"') {
      // A run of fewer than three quotes is content, taken one quote at a time.
      if (!starts_with("\"\"\"")) {
        out.push_back('"');
        ++pos_;
        continue;
      }
      // Up to two quotes may stand right before the closing delimiter.
      std::size_t run = 0;
      while (run < 5 && peek(run) == '"') ++run;
      // Up to five quotes are counted, so the extra ones become content. With `"""""`, run is 5:
      // two quotes go into out and the string closes. A sixth quote is left after the string.
      out.append(run - 3, '"');
      pos_ += run;
      return true;
    }
    if (c == '\\') {
      // A backslash that ends a line swallows the line break and all blanks and line
      // breaks after it.
      std::size_t after = pos_ + 1;
      while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t')) ++after;
      // Blanks may stand between the backslash and the line break. Only a line break (LF or CRLF)
      // after them makes this a line-ending backslash.
      const bool line_end =
          after < text_.size() &&
          (text_[after] == '\n' ||
           (text_[after] == '\r' && after + 1 < text_.size() && text_[after + 1] == '\n'));
      if (line_end) {
        pos_ = after;
        for (;;) {
          skip_whitespace();
          if (!consume_newline()) break;
        }
        continue;
      }
      // pos_ is still on the backslash, so a backslash followed by blanks and then text is read as
      // an escape of a blank, which fails.
      if (!parse_escape(out)) return false;
      continue;
    }
    // Line breaks are kept, written as "\n" whatever the document used.
    if (consume_newline()) {
      out.push_back('\n');
      continue;
    }
    // A lone carriage return fails here as a control character.
    if (!append_string_chars(out, '"')) return false;
  }
}

bool DocumentParser::parse_multiline_literal_string(std::string& out) {
  const std::size_t start = pos_;
  pos_ += 3;
  consume_newline();
  for (;;) {
    if (at_end()) return fail(Kind::UnterminatedString, Span{start, start + 3});
    const char c = peek();
    if (c == '\'') {
      if (!starts_with("'''")) {
        out.push_back('\'');
        ++pos_;
        continue;
      }
      std::size_t run = 0;
      while (run < 5 && peek(run) == '\'') ++run;
      out.append(run - 3, '\'');
      pos_ += run;
      return true;
    }
    // No escapes and no line-ending backslash in this form: every backslash is content.
    if (c == '\\') {
      out.push_back('\\');
      ++pos_;
      continue;
    }
    if (consume_newline()) {
      out.push_back('\n');
      continue;
    }
    if (!append_string_chars(out, '\'')) return false;
  }
}

bool DocumentParser::parse_number_or_datetime(Value& out) {
  // A date begins with four digits and '-' (1979-05-27), a time with two digits and ':' (07:32).
  // Everything else, including a leading sign, goes to parse_number. peek returns '\0' past the
  // end, so a short input simply fails both tests.
  const bool date = is_digit(peek(0)) && is_digit(peek(1)) && is_digit(peek(2)) &&
                    is_digit(peek(3)) && peek(4) == '-';
  const bool time = is_digit(peek(0)) && is_digit(peek(1)) && peek(2) == ':';
  return date || time ? parse_datetime(out) : parse_number(out);
}

bool DocumentParser::parse_number(Value& out) {
  const std::size_t start = pos_;
  while (pos_ < text_.size() && is_token_char(text_[pos_]) && text_[pos_] != ':') ++pos_;
  // The token stops before a colon, leaving it unconsumed, and the span covers the whole token
  // even when it is rejected.
  const Span span{start, pos_};
  const std::string_view token = text_.substr(start, pos_ - start);
  const auto invalid = [&] { return fail(Kind::InvalidNumber, span); };

  const bool has_sign = !token.empty() && (token[0] == '+' || token[0] == '-');
  const bool negative = has_sign && token[0] == '-';
  const std::string_view body = token.substr(has_sign ? 1 : 0);

  // Only lowercase "inf" and "nan" are accepted, with an optional sign. "-nan" is a NaN with its
  // sign flipped.
  if (body == "inf" || body == "nan") {
    double value = body == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
    if (negative) value = -value;
    out = Value::of_float(Float{value, false}, span);
    return true;
  }

  // Only lowercase prefixes are matched, and body.size() > 2 sends a bare "0x" to the decimal
  // path, where the 'x' left over makes it invalid.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    if (has_sign) return invalid();
    const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    std::size_t i = 2;
    if (scan_digits(body, i, base) == 0 || i != body.size()) return invalid();
    UInt128 magnitude = 0;
    // A magnitude beyond 128 bits is not a syntax error: the Integer records the overflow instead.
    const Integer integer = accumulate(body.substr(2), base, magnitude)
                                ? Integer::from_magnitude(false, magnitude)
                                : Integer::overflowed(false);
    out = Value::of_integer(integer, span);
    return true;
  }

  std::size_t i = 0;
  const std::size_t int_digits = scan_digits(body, i, 10);
  if (int_digits == 0) return invalid();
  // "0" is fine, but "012" and "0_1" both have more than one integer digit after a leading zero.
  if (int_digits > 1 && body[0] == '0') return invalid();  // leading zeros
  const std::size_t int_end = i;
  bool is_float = false;
  std::size_t frac_start = i;
  std::size_t frac_end = i;
  if (i < body.size() && body[i] == '.') {
    is_float = true;
    frac_start = ++i;
    // "1." fails here. ".5" never reaches this point because it has no integer digits.
    if (scan_digits(body, i, 10) == 0) return invalid();
    frac_end = i;
  }
  std::size_t exp_start = body.size();
  // The exponent may be signed and needs digits: "1e" and "1e+" are invalid. exp_start is the
  // index just after the 'e'.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    is_float = true;
    exp_start = ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (scan_digits(body, i, 10) == 0) return invalid();
  }
  // Any leftover byte, as in "1.2.3" or "12abc", rejects the whole token.
  if (i != body.size()) return invalid();

  // The sign is applied by from_magnitude, so "-0" is an ordinary integer.
  if (!is_float) {
    UInt128 magnitude = 0;
    const Integer integer = accumulate(body.substr(0, int_end), 10, magnitude)
                                ? Integer::from_magnitude(negative, magnitude)
                                : Integer::overflowed(negative);
    out = Value::of_integer(integer, span);
    return true;
  }

  // The sign was taken off above; from_chars would refuse a "+".
  const std::string digits = without_underscores(body);
  double value = 0.0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An out-of-range result becomes an infinity or a zero, decided by the decimal exponent of the
  // leading nonzero digit. For "1e400": int_part "1" gives 0, plus 400, so the result is infinity
  // with the flag set. For "0.0001e-400": the first nonzero fraction digit is at index 3, giving
  // -4, and -404 gives 0.0.
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: decide by the decimal exponent of the leading digit.
    long long exponent10 = 0;
    const std::string int_part = without_underscores(body.substr(0, int_end));
    if (int_part != "0") {
      exponent10 = static_cast<long long>(int_part.size()) - 1;
    } else {
      const std::string frac = without_underscores(body.substr(frac_start, frac_end - frac_start));
      const auto first = frac.find_first_not_of('0');
      exponent10 = -static_cast<long long>(first == std::string::npos ? 0 : first + 1);
    }
    if (exp_start < body.size()) {
      const std::string exp = without_underscores(body.substr(exp_start));
      const bool exp_negative = exp[0] == '-';
      long long magnitude = 0;
      for (char c : exp) {
        // The exponent's magnitude is capped at 10^9, so this sum cannot overflow long long.
        if (is_digit(c)) magnitude = std::min(magnitude * 10 + (c - '0'), 1'000'000'000LL);
      }
      exponent10 += exp_negative ? -magnitude : magnitude;
    }
    // A leading-digit exponent of 0 or more means the value is at least 1, so out of range can
    // only be too large.
    const bool overflow = exponent10 >= 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    out = Value::of_float(Float{negative ? -value : value, overflow}, span);
    return true;
  }
  // Any other from_chars failure, or text from_chars did not consume, makes the token invalid.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return invalid();
  out = Value::of_float(Float{negative ? -value : value, false}, span);
  return true;
}

bool DocumentParser::parse_datetime(Value& out) {
  const std::size_t start = pos_;
  // The error runs over the rest of the token and always covers at least one byte.
  const auto invalid = [&] {
    std::size_t end = pos_;
    while (end < text_.size() && is_token_char(text_[end])) ++end;
    return fail(Kind::InvalidDateTime, Span{start, std::max(end, start + 1)});
  };
  const auto read_digits = [&](std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek())) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return true;
  };
  const auto expect = [&](char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  };
  // The normalized text stored in the DateTime. It uses a 'T' separator, always has seconds and an
  // uppercase 'Z', and keeps fractions and offsets as written.
  std::string text;
  const auto read_time = [&] {
    int hour = 0, minute = 0, second = 0;
    const std::size_t time_start = pos_;
    if (!read_digits(2, hour) || !expect(':') || !read_digits(2, minute)) return false;
    // Hours 0 to 23 and minutes 0 to 59. Seconds are checked below and may reach 60.
    if (hour > 23 || minute > 59) return false;
    text.append(text_.substr(time_start, pos_ - time_start));
    if (peek() != ':') {
      text.append(":00");  // seconds may be left out
      return true;
    }
    const std::size_t seconds_start = pos_;
    ++pos_;
    if (!read_digits(2, second) || second > 60) return false;  // 60: a leap second
    // Any number of fraction digits is accepted, but at least one must follow the dot.
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    text.append(text_.substr(seconds_start, pos_ - seconds_start));
    return true;
  };

  DateTime::Kind kind = DateTime::Kind::LocalTime;
  // A digit in the third position means a four-digit year, since a time would have ':' there.
  if (is_digit(peek(2))) {
    int year = 0, month = 0, day = 0;
    if (!read_digits(4, year) || !expect('-') || !read_digits(2, month) || !expect('-') ||
        !read_digits(2, day)) {
      return invalid();
    }
    // The day is checked against its month and year: 2024-02-29 passes, 2023-02-29 does not.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return invalid();
    text.assign(text_.substr(start, pos_ - start));
    kind = DateTime::Kind::LocalDate;
    const char separator = peek();
    // A space counts as the separator only when "HH:" follows it. Otherwise the date stands alone
    // and the space stays unconsumed.
    const bool spaced_time =
        separator == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':';
    if (separator == 'T' || separator == 't' || spaced_time) {
      ++pos_;
      text.push_back('T');
      if (!read_time()) return invalid();
      kind = DateTime::Kind::LocalDateTime;
      // 'z' is stored as 'Z'.
      if (peek() == 'Z' || peek() == 'z') {
        ++pos_;
        text.push_back('Z');
        kind = DateTime::Kind::OffsetDateTime;
      } else if (peek() == '+' || peek() == '-') {
        // The offset must be ±HH:MM, without seconds, and is copied as written.
        const std::size_t offset_start = pos_++;
        int hours = 0, minutes = 0;
        if (!read_digits(2, hours) || !expect(':') || !read_digits(2, minutes) || hours > 23 ||
            minutes > 59) {
          return invalid();
        }
        text.append(text_.substr(offset_start, pos_ - offset_start));
        kind = DateTime::Kind::OffsetDateTime;
      }
    }
  } else if (!read_time()) {
    return invalid();
  }
  // A date-time ends where a token would: "07:32:00.5x" is one bad literal, not a time
  // followed by junk.
  if (!at_end() && is_token_char(peek())) return invalid();
  // The span covers only the literal as read, from its first digit to the last byte consumed.
  out = Value::of_datetime(DateTime{kind, std::move(text)}, Span{start, pos_});
  return true;
}

}  // namespace burrowkit::toml::detail
