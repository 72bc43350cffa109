/*
 * Turns text into JSON string literals and writes compact JSON into a sink. append_json_string
 * quotes and escapes one string while checking its UTF-8. CompactJsonWriter places commas by a
 * stack of per-container flags; after its first invalid string it writes nothing more and reports
 * that string from result(). finish_canonical_digest closes a digest sink fed by such a writer.
 */
#include "burrowkit/permissions/json_text.hpp"

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::permissions {

namespace {

// The escape of a byte below U+0020, a quotation mark or a backslash.
void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  // clang-format off
  switch (byte) {
    case '"':  out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0a: out += "\\n"; return;
    case 0x0c: out += "\\f"; return;
    case 0x0d: out += "\\r"; return;
  }
  // clang-format on
  out += "\\u00";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  const std::size_t original_size = out.size();
  // This leaves room for the text and both quotes; escapes may still grow the string.
  out.reserve(original_size + text.size() + 2);
  out.push_back('"');
  // Bytes that are written as they are accumulate into one run, appended in one go when
  // an escape or the end interrupts it; UTF-8 is checked on the way, in the same pass.
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const base::Utf8Step step = base::decode_utf8_at(text, pos);
      if (!step.code_point) {
        // On invalid UTF-8 the output is cut back to its length before the call, so nothing
        // partial is left.
        out.resize(original_size);
        return false;
      }
      pos += step.length;
    } else if (byte < 0x20 || byte == '"' || byte == '\\') {
      out.append(text.substr(run_start, pos - run_start));
      append_escape(out, byte);
      run_start = ++pos;
    } else {
      ++pos;
    }
  }
  out.append(text.substr(run_start));
  out.push_back('"');
  return true;
}

std::string JsonWriteError::message() const {
  return "cannot write a JSON string that is not valid UTF-8: " + base::quoted(text_);
}

void CompactJsonWriter::raw(std::string_view bytes) {
  // Once a string has failed, every later write is dropped, so the sink gets nothing past the
  // point of failure.
  if (!failed()) sink_.write(bytes);
}

void CompactJsonWriter::begin_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_elements_.empty()) {
    if (has_elements_.back()) raw(",");
    has_elements_.back() = true;
  }
}

void CompactJsonWriter::begin_object() {
  begin_value();
  raw("{");
  has_elements_.push_back(false);
}

void CompactJsonWriter::end_object() {
  has_elements_.pop_back();
  raw("}");
}

void CompactJsonWriter::begin_array() {
  begin_value();
  raw("[");
  has_elements_.push_back(false);
}

void CompactJsonWriter::end_array() {
  has_elements_.pop_back();
  raw("]");
}

void CompactJsonWriter::key(std::string_view name) {
  string(name);
  raw(":");
  after_key_ = true;
}

void CompactJsonWriter::string(std::string_view text) {
  begin_value();
  if (failed()) return;
  // buffer_ is reused for each string, which is escaped in full before any of it reaches the sink.
  buffer_.clear();
  if (!append_json_string(buffer_, text)) {
    error_.emplace(std::string(text));
    return;
  }
  raw(buffer_);
}

void CompactJsonWriter::unsigned_integer(std::uint64_t value) {
  begin_value();
  raw(std::to_string(value));
}

void CompactJsonWriter::null() {
  begin_value();
  raw("null");
}

std::expected<void, JsonWriteError> CompactJsonWriter::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

base::Sha256Digest finish_canonical_digest(DigestWriter& sink, const CompactJsonWriter& writer) {
  // A failed writer stopped part-way, so a marker beginning with a NUL byte is added, and the
  // digest is then not that of the partial bytes alone.
  if (writer.failed()) {
    static constexpr char kMarker[] = "\0burrowkit-serialization-error";
    sink.write(std::string_view(kMarker, sizeof kMarker - 1));
  }
  return sink.finish();
}

}  // namespace burrowkit::permissions
