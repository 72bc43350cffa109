// The indented JSON layout of the permission store file: every member or element on its
// own line, two spaces per nesting level, ": " after a name, "{}" and "[]" for empty
// containers, line feeds only and no line end after the last bracket. It has the same
// calls as CompactJsonWriter, so one record writer can produce either form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/permissions/json_text.hpp"

namespace burrowkit::permissions {

class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::string& out) : out_(out) {}
  PrettyJsonWriter(const PrettyJsonWriter&) = delete;
  PrettyJsonWriter& operator=(const PrettyJsonWriter&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // An object member's name; its value is written next.
  void key(std::string_view name);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void null();

  bool failed() const { return error_.has_value(); }
  // The first failure (a text that is not valid UTF-8), if any.
  std::expected<void, JsonWriteError> result() const;

 private:
  // Starts a value: after a name nothing, else the separating comma and a fresh line.
  void begin_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t depth);

  std::string& out_;
  // Per open object or array: whether it already holds an element.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
  std::optional<JsonWriteError> error_;
};

}  // namespace burrowkit::permissions
