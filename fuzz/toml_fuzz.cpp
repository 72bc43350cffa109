// Fuzz target for the TOML reader. Besides "no crash, no sanitizer report" it checks what
// must hold for every input:
//  - an accepted text is valid UTF-8, and every span lies inside it;
//  - a refused text gets an error whose span lies inside it;
//  - an accepted tree, written back as TOML (inline forms only) and read again, gives the
//    same tree: a check on escapes, numbers, date-times and nesting all at once.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/toml/value.hpp"
#include "document_parser.hpp"

namespace {

using namespace burrowkit::toml;

// Prints the named invariant to stderr and aborts; the abort is what makes the fuzzing engine
// record the current input as a crash.
[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) violated(what);
}

// Walks the tree recursively. Every value's span must satisfy start <= end <= size, so an empty
// value span is allowed. A key span must be non-empty (start < end). Strings and keys must also be
// valid UTF-8. Integers, floats, booleans and date-times get only the span check.
void check_spans(const Value& value, std::size_t size) {
  check(value.span().start <= value.span().end && value.span().end <= size, "value span");
  if (const std::string* text = value.as_string()) {
    check(burrowkit::base::is_valid_utf8(*text), "string is UTF-8");
  } else if (const Array* array = value.as_array()) {
    for (const Value& element : *array) check_spans(element, size);
  } else if (const Table* table = value.as_table()) {
    for (const auto& [key, entry] : *table) {
      check(burrowkit::base::is_valid_utf8(key), "key is UTF-8");
      check(entry.key_span.start < entry.key_span.end && entry.key_span.end <= size, "key span");
      check_spans(entry.value, size);
    }
  }
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Writes one value in inline form only, so the rewritten document never opens a table header.
void write_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case ValueKind::String:
      write_string(out, *value.as_string());
      return;
    case ValueKind::Integer: {
      const Integer& integer = *value.as_integer();
      // An integer that overflowed on reading is written as 1 (or -1) followed by 40 zeros. That
      // 41-digit number is far beyond any 64-bit integer, so reading it again overflows again.
      if (integer.overflow()) {
        out += integer.negative() ? "-1" : "1";
        out.append(40, '0');
      } else {
        out += integer.to_string();
      }
      return;
    }
    case ValueKind::Float: {
      const Float& number = *value.as_float();
      if (number.overflow) {
        // 1e400 exceeds the largest double (about 1.8e308), so it reproduces a float that
        // overflowed on reading.
        out += number.value < 0 ? "-1e400" : "1e400";
      } else if (std::isnan(number.value)) {
        // The sign of a NaN is kept because `same` compares sign bits.
        out += std::signbit(number.value) ? "-nan" : "nan";
      } else if (std::isinf(number.value)) {
        out += number.value < 0 ? "-inf" : "inf";
      } else {
        char buffer[64];
        // With a format but no precision, to_chars writes the shortest digits that read back as
        // the same double, so exact equality in `same` is fair.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, number.value,
                                    std::chars_format::scientific);
        out.append(buffer, result.ptr);
      }
      return;
    }
    case ValueKind::Boolean:
      out += *value.as_boolean() ? "true" : "false";
      return;
    case ValueKind::DateTime:
      // The date-time is written back from its stored text, not rebuilt from fields.
      out += value.as_datetime()->text;
      return;
    case ValueKind::Array:
      // Every element, the last included, is followed by a comma, so the round trip depends on the
      // reader accepting a trailing comma.
      out.push_back('[');
      for (const Value& element : *value.as_array()) {
        write_value(out, element);
        out.push_back(',');
      }
      out.push_back(']');
      return;
    case ValueKind::Table:
      // Each entry ends with ",\n", so the reader must accept a trailing comma and newlines inside
      // an inline table, or the rewritten document is refused.
      out.push_back('{');
      for (const auto& [key, entry] : *value.as_table()) {
        write_string(out, key);
        out += " = ";
        write_value(out, entry.value);
        out += ",\n";
      }
      out.push_back('}');
      return;
  }
}

// Structural equality that ignores spans, since spans differ between the original and the
// rewritten text.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::String:
      return *a.as_string() == *b.as_string();
    case ValueKind::Integer:
      return *a.as_integer() == *b.as_integer();
    case ValueKind::Float: {
      const Float& x = *a.as_float();
      const Float& y = *b.as_float();
      // Overflow flags and sign bits must match. So 0.0 and -0.0 differ here even though == calls
      // them equal.
      if (x.overflow != y.overflow || std::signbit(x.value) != std::signbit(y.value)) return false;
      // Any NaN equals any NaN; payloads are not compared.
      return std::isnan(x.value) ? std::isnan(y.value) : x.value == y.value;
    }
    case ValueKind::Boolean:
      return *a.as_boolean() == *b.as_boolean();
    case ValueKind::DateTime:
      return *a.as_datetime() == *b.as_datetime();
    case ValueKind::Array: {
      const Array& x = *a.as_array();
      const Array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Table: {
      const Table& x = *a.as_table();
      const Table& y = *b.as_table();
      if (x.size() != y.size()) return false;
      // Tables match only if their keys come out in the same iteration order. The size check above
      // keeps j from running past y's end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second.value, j->second.value)) return false;
      }
      return true;
    }
  }
  // Reached only for a kind outside the enumeration.
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value root;
  // A returned error means the input was refused.
  if (auto error = detail::parse_document(text, root)) {
    check(error->span().start <= error->span().end && error->span().end <= size, "error span");
    check(!error->message().empty(), "error message");
    return 0;
  }
  // These checks run only on accepted input; a refused text is never required to be UTF-8.
  check(burrowkit::base::is_valid_utf8(text), "accepted text is UTF-8");
  check(root.is_table(), "root is a table");
  check_spans(root, size);

  // The root's entries become key/value lines, so the rewritten document nests exactly
  // as deep as the original.
  std::string rewritten;
  for (const auto& [key, entry] : *root.as_table()) {
    write_string(rewritten, key);
    rewritten += " = ";
    write_value(rewritten, entry.value);
    rewritten += "\n";
  }
  Value again;
  // A refusal of the rewritten text is itself a violation. The message, position and whole text
  // are printed first so the failure can be read.
  if (auto error = detail::parse_document(rewritten, again)) {
    std::fprintf(stderr, "rewritten document refused: %s at %zu\n%s\n", error->message().c_str(),
                 error->span().start, rewritten.c_str());
    violated("rewritten document parses");
  }
  check(same(root, again), "rewritten document reads the same");
  return 0;
}
