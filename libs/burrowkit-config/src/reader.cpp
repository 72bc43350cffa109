// Scalar, enumeration and relay byte limit readers, and the descriptions of values found
// that type errors show.
#include "reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "burrowkit/base/quote.hpp"

namespace burrowkit::config::detail {
namespace {

// Shortest round-trip digits written out in plain decimal notation, never with an
// exponent: 1e300 is a one and three hundred zeros, 1e-7 is 0.0000001.
std::string plain_decimal(double number) {
  // NaN and infinities have no digits to place, so they are spelled out before to_chars is asked
  // for scientific form.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  char buffer[64];
  // Shortest round-trip digits in scientific form, for example 1.25e-03 or 1e+300; 64 bytes is
  // well above the longest such text for a double.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The mantissa with its point removed: "1.25" becomes "125", three significant digits.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // Point at or below zero gives leading zeros after "0.": 1.25e-03 has point -2, so "0." + "00" +
  // "125" = 0.00125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_float(double number) {
  std::string text = plain_decimal(number);
  // Integral values get ".0" so they still read as floats: 2.0 comes back from plain_decimal as
  // "2" and is described as `2.0`; NaN and infinities keep their names unchanged.
  if (std::isfinite(number) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

bool fits_64_bits(const toml::Integer& integer) {
  // Either the unsigned or the signed 64-bit range is enough, so both -1 and 2^64 - 1 pass.
  return integer.to_u64().has_value() || integer.to_i64().has_value();
}

// The error a number gives before any reader looks at it, when a 64-bit value cannot hold
// it: beyond 128 bits an overflow, else the 128-bit description.
std::optional<DocumentError> unrepresentable_number(const toml::Value& value,
                                                    std::string_view expected) {
  if (const toml::Integer* integer = value.as_integer()) {
    if (integer->overflow()) return error_at("integer number overflowed", value.span());
    if (!fits_64_bits(*integer)) {
      // A value outside 64 bits is named i128 whenever the signed 128-bit form holds it, u128
      // otherwise: 2^64 gives "integer `18446744073709551616` as i128".
      const char* width = integer->to_i128() ? "i128" : "u128";
      return error_at("invalid type: integer `" + integer->to_string() + "` as " + width +
                          ", expected " + std::string(expected),
                      value.span());
    }
  }
  if (const toml::Float* number = value.as_float(); number != nullptr && number->overflow) {
    return error_at("floating-point number overflowed", value.span());
  }
  return std::nullopt;
}

// The first number anywhere inside `value` that no 64-bit type can hold. The relay byte
// limit takes its value up whole before trying its alternatives, so such a number fails
// there even inside an array or table, located at the whole value.
std::optional<DocumentError> first_unrepresentable(const toml::Value& value, toml::Span outer) {
  // The number is checked against the expectation "any value"; only the reason is kept and the
  // location is replaced by the outer span.
  if (auto error = unrepresentable_number(value, "any value")) {
    return DocumentError(error->reason(), to_span(outer));
  }
  if (const toml::Array* array = value.as_array()) {
    // Arrays and tables are searched depth first in stored order, so the first offending number in
    // that order decides the message.
    for (const toml::Value& element : *array) {
      if (auto error = first_unrepresentable(element, outer)) return error;
    }
  } else if (const toml::Table* table = value.as_table()) {
    for (const auto& [key, entry] : *table) {
      if (auto error = first_unrepresentable(entry.value, outer)) return error;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string expected_list(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    out += name;
    out += '`';
    return out;
  };
  // The two small cases index the span directly and rely on the size checks; an empty span reaches
  // the loop and yields "one of " alone.
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

std::string describe(const toml::Value& value) {
  switch (value.kind()) {
    case toml::ValueKind::String:
      return "string " + base::quoted(*value.as_string());
    case toml::ValueKind::Integer:
      return "integer `" + value.as_integer()->to_string() + "`";
    case toml::ValueKind::Float:
      return describe_float(value.as_float()->value);
    case toml::ValueKind::Boolean:
      return *value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case toml::ValueKind::Array:
      return "sequence";
    case toml::ValueKind::DateTime:
    case toml::ValueKind::Table:
      return "map";
  }
  return "map";
}

DocumentError invalid_type(const toml::Value& value, std::string_view expected) {
  // Numbers beyond 64 bits take precedence, so 2^64 given for a boolean reports the "as i128"
  // description rather than the plain integer one.
  if (auto error = unrepresentable_number(value, expected)) return std::move(*error);
  return error_at("invalid type: " + describe(value) + ", expected " + std::string(expected),
                  value.span());
}

Read<std::string> TextReader::read(toml::Value& value) {
  if (std::string* text = value.as_string()) return std::move(*text);
  return std::unexpected(invalid_type(value, "a string"));
}

Read<bool> BoolReader::read(const toml::Value& value) {
  if (const bool* flag = value.as_boolean()) return *flag;
  return std::unexpected(invalid_type(value, "a boolean"));
}

Read<std::uint64_t> read_unsigned(const toml::Value& value, std::string_view expectation) {
  if (const toml::Integer* integer = value.as_integer()) {
    // Non-negative values within 64 bits succeed; a negative that fits i64 is an invalid value,
    // not an invalid type: -1 gives "invalid value: integer `-1`, expected u64".
    if (auto number = integer->to_u64()) return *number;
    if (integer->to_i64()) {
      return std::unexpected(error_at("invalid value: integer `" + integer->to_string() +
                                          "`, expected " + std::string(expectation),
                                      value.span()));
    }
  }
  return std::unexpected(invalid_type(value, expectation));
}

Read<RawRelayByteLimit> RelayByteLimitReader::read(const toml::Value& value) {
  if (auto error = first_unrepresentable(value, value.span())) {
    return std::unexpected(std::move(*error));
  }
  // A negative integer matches neither alternative and ends in the generic variant message below.
  if (const toml::Integer* integer = value.as_integer()) {
    if (auto count = integer->to_u64()) return RawRelayByteLimit(*count);
  }
  if (const std::string* text = value.as_string()) {
    // Only a string equal to one of the mode texts succeeds; an unknown text also ends in the
    // generic message.
    if (auto mode = parse_raw_relay_byte_limit_mode(*text)) return RawRelayByteLimit(*mode);
  }
  // Why both alternatives failed is not told apart.
  return std::unexpected(
      error_at("data did not match any variant of untagged enum RawRelayByteLimit", value.span()));
}

Read<std::size_t> match_variant(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Comparison is byte-wise and case-sensitive; the index returned is the name's position, which
    // EnumReader casts to the enumerator.
    if (names[i] == text) return i;
  }
  return std::unexpected(DocumentError("unknown variant `" + std::string(text) + "`, expected " +
                                       expected_list(names)));
}

Read<std::size_t> read_variant(const toml::Value& value, std::span<const std::string_view> names) {
  if (const std::string* text = value.as_string()) {
    auto index = match_variant(*text, names);
    if (!index) index.error().set_span_if_absent(to_span(value.span()));
    return index;
  }
  const toml::Table* table = value.as_table();
  // Any kind besides string or table, an array included, fails here before any name is looked at.
  if (table == nullptr) return std::unexpected(error_at("wanted string or table", value.span()));
  if (table->empty()) {
    return std::unexpected(error_at("wanted exactly 1 element, found 0 elements", value.span()));
  }
  if (table->size() > 1) {
    return std::unexpected(error_at("wanted exactly 1 element, more than 1 element", value.span()));
  }
  // The one entry's key names the variant: `{ x = [] }` looks up "x".
  const auto& [key, entry] = *table->begin();
  auto index = match_variant(key, names);
  if (!index) {
    // A wrong key is located at the key itself, not at the entry's value.
    index.error().set_span_if_absent(to_span(entry.key_span));
    return index;
  }
  const toml::Value& unit = entry.value;
  // The entry's value only marks a unit variant, so it must be empty: a non-empty table or array,
  // or any scalar, fails even after the name has matched.
  if (const toml::Table* inner = unit.as_table()) {
    if (!inner->empty()) return std::unexpected(error_at("expected empty table", unit.span()));
  } else if (const toml::Array* inner = unit.as_array()) {
    if (!inner->empty()) return std::unexpected(error_at("expected empty array", unit.span()));
  } else {
    return std::unexpected(error_at(
        "expected table, found " + std::string(toml::to_string(unit.kind())), unit.span()));
  }
  return index;
}

}  // namespace burrowkit::config::detail
