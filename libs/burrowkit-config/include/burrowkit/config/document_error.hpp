// The one failure of reading the configuration document: a TOML syntax error or a value
// that does not fit the document model. Its text form shows the failing line with a caret
// marker and reaches the user word for word.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::config {

// A byte range into the document text, start inclusive, end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

class DocumentError final : public base::Error {
 public:
  explicit DocumentError(std::string reason, std::optional<Span> span = std::nullopt)
      : reason_(std::move(reason)), span_(span) {}

  // What is wrong, without location ("missing field `target`").
  const std::string& reason() const { return reason_; }
  const std::optional<Span>& span() const { return span_; }
  // The keys under which the failing value sits, outermost first.
  const std::vector<std::string>& keys() const { return keys_; }
  // The whole document text, when attached.
  const std::shared_ptr<const std::string>& source_text() const { return source_text_; }

  // The text form: with a span and a source text, the five lines "TOML parse error at
  // line L, column C", gutter, numbered source line, caret line and the reason (only the
  // first and the last once the line is withheld); otherwise the reason and, when there
  // are keys, "in `a.b.c`". Every line ends with "\n".
  std::string message() const override;

  // Shows where the error lies but no text of the source: for text that may be no TOML
  // document at all, whose lines must not reach a message.
  void withhold_source_line() { source_line_shown_ = false; }

  // An inner location is more precise than an outer one, so only a missing span is set.
  void set_span_if_absent(Span span) {
    if (!span_) span_ = span;
  }
  void prepend_key(std::string key) { keys_.insert(keys_.begin(), std::move(key)); }
  void attach_source(std::shared_ptr<const std::string> text) { source_text_ = std::move(text); }

 private:
  std::string reason_;
  std::optional<Span> span_;
  std::vector<std::string> keys_;
  std::shared_ptr<const std::string> source_text_;
  bool source_line_shown_ = true;
};

}  // namespace burrowkit::config
