/*
 * Writes indented JSON into a string. has_elements_ holds one flag per open container saying
 * whether it already has an element, and its depth sets the indent at two spaces per level.
 */
#include "burrowkit/permissions/json_pretty.hpp"

namespace burrowkit::permissions {

void PrettyJsonWriter::new_line(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void PrettyJsonWriter::begin_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_.push_back(',');
  has_elements_.back() = true;
  new_line(has_elements_.size());
}

void PrettyJsonWriter::open(char bracket) {
  begin_value();
  out_.push_back(bracket);
  has_elements_.push_back(false);
}

void PrettyJsonWriter::close(char bracket) {
  bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  // Only a non-empty container puts its closing bracket on its own line. So {"a": 1} prints as
  // "{", "  \"a\": 1" and "}" on three lines, while an empty object prints as "{}".
  if (had_elements) new_line(has_elements_.size());
  out_.push_back(bracket);
}

void PrettyJsonWriter::key(std::string_view name) {
  string(name);
  out_.append(": ");
  after_key_ = true;
}

void PrettyJsonWriter::string(std::string_view text) {
  begin_value();
  if (!append_json_string(out_, text) && !error_) error_.emplace(std::string(text));
}

void PrettyJsonWriter::unsigned_integer(std::uint64_t value) {
  begin_value();
  out_.append(std::to_string(value));
}

void PrettyJsonWriter::null() {
  begin_value();
  out_.append("null");
}

std::expected<void, JsonWriteError> PrettyJsonWriter::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace burrowkit::permissions
