// A compact, typed text form of a parsed tree, so that test tables can state a whole
// expected result on one line: {key: value, ...} in table order, [a, b] for arrays,
// "text" for strings, i:<decimal> for integers, f:<shortest> for floats, true/false,
// and date-times tagged with their kind.
#pragma once

#include <charconv>
#include <string>

#include "burrowkit/toml/parser.hpp"

namespace burrowkit::toml::testing {

inline std::string dump(const Value& value) {
  switch (value.kind()) {
    case ValueKind::String:
      return "\"" + *value.as_string() + "\"";
    case ValueKind::Integer: {
      const Integer& integer = *value.as_integer();
      if (integer.overflow()) return integer.negative() ? "i:-overflow" : "i:overflow";
      return "i:" + integer.to_string();
    }
    case ValueKind::Float: {
      const Float& number = *value.as_float();
      if (number.overflow) return number.value < 0 ? "f:-overflow" : "f:overflow";
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, number.value);
      return "f:" + std::string(buffer, result.ptr);
    }
    case ValueKind::Boolean:
      return *value.as_boolean() ? "true" : "false";
    case ValueKind::DateTime: {
      static constexpr const char* kTags[] = {"odt", "ldt", "ld", "lt"};
      const DateTime& datetime = *value.as_datetime();
      return std::string(kTags[static_cast<int>(datetime.kind)]) + ":" + datetime.text;
    }
    case ValueKind::Array: {
      std::string out = "[";
      for (const Value& element : *value.as_array()) {
        if (out.size() > 1) out += ", ";
        out += dump(element);
      }
      return out + "]";
    }
    case ValueKind::Table: {
      std::string out = "{";
      for (const auto& [key, entry] : *value.as_table()) {
        if (out.size() > 1) out += ", ";
        out += key + ": " + dump(entry.value);
      }
      return out + "}";
    }
  }
  return "?";
}

// The dump of the whole document, or "error: <message> @start-end".
inline std::string parse_and_dump(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    return "error: " + parsed.error().message() + " @" +
           std::to_string(parsed.error().span().start) + "-" +
           std::to_string(parsed.error().span().end);
  }
  return dump(*parsed);
}

}  // namespace burrowkit::toml::testing
