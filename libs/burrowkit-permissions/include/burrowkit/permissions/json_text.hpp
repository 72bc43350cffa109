// Compact JSON writing for request texts and canonical digests, and the JSON string form
// shared with the indented store file writer.
//
// A JSON text must be UTF-8, and the store's reader is strict: a string that is not valid
// UTF-8 is refused here rather than written, so it can never make a stored document
// unreadable or give a request a digest its JSON text cannot reproduce.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"
#include "burrowkit/base/sha256.hpp"

namespace burrowkit::permissions {

// Appends `text` as a JSON string: between double quotes, with \" \\ \b \t \n \f \r,
// \u00xx (lower-case hex) for the other characters below U+0020, and every other
// character, the solidus, U+007F and non-ASCII included, as its UTF-8 bytes. Returns false
// and appends nothing when `text` is not valid UTF-8.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

// A text that could not be written as a JSON string.
class JsonWriteError final : public base::Error {
 public:
  explicit JsonWriteError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string message() const override;

 private:
  std::string text_;
};

// Where compact JSON bytes go.
class JsonSink {
 public:
  virtual void write(std::string_view bytes) = 0;

 protected:
  ~JsonSink() = default;
};

class StringSink final : public JsonSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Feeds every byte written into one running SHA-256 computation; no text is kept.
class DigestWriter final : public JsonSink {
 public:
  void write(std::string_view bytes) override { sha_.update(bytes); }
  // The digest of every byte written; the writer must not be used afterwards.
  base::Sha256Digest finish() { return sha_.finish(); }

 private:
  base::Sha256 sha_;
};

// Writes compact JSON (no white space between tokens) into a sink, placing the commas
// itself. After the first failure nothing more is written, so the sink holds exactly the
// bytes produced before it.
class CompactJsonWriter {
 public:
  explicit CompactJsonWriter(JsonSink& sink) : sink_(sink) {}
  CompactJsonWriter(const CompactJsonWriter&) = delete;
  CompactJsonWriter& operator=(const CompactJsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object member's name; its value is written next.
  void key(std::string_view name);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void null();

  bool failed() const { return error_.has_value(); }
  // The first failure, if any.
  std::expected<void, JsonWriteError> result() const;

 private:
  // Writes the comma that separates this value (or member) from the previous one.
  void begin_value();
  void raw(std::string_view bytes);

  JsonSink& sink_;
  // Per open object or array: whether it already holds an element.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
  std::string buffer_;
  std::optional<JsonWriteError> error_;
};

// Finishes a canonical digest: when the writer failed, the fixed marker (a zero byte and
// "burrowkit-serialization-error") follows the bytes already written, so the result
// depends only on the bytes fed and the digest itself never fails.
base::Sha256Digest finish_canonical_digest(DigestWriter& sink, const CompactJsonWriter& writer);

// SHA-256 of the canonical compact JSON of `value`, streamed without building the text.
// `value` needs a `write_json(CompactJsonWriter&, const T&)` found by argument lookup.
template <class T>
base::Sha256Digest canonical_digest(const T& value) {
  DigestWriter sink;
  CompactJsonWriter writer(sink);
  write_json(writer, value);
  return finish_canonical_digest(sink, writer);
}

// The canonical compact JSON text of `value`: the very bytes its canonical digest hashes.
template <class T>
std::expected<std::string, JsonWriteError> to_compact_json(const T& value) {
  StringSink sink;
  CompactJsonWriter writer(sink);
  write_json(writer, value);
  if (auto result = writer.result(); !result) return std::unexpected(result.error());
  return std::move(sink.text);
}

}  // namespace burrowkit::permissions
