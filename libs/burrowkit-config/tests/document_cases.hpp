// Table-driven checks of small documents. A case writes its document with the expected
// error location between « and », so that the location is checked by offset, not just
// by the text it covers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/config/de.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::config::testing {

struct Unmarked {
  std::string text;
  std::optional<Span> span;
};

inline Unmarked unmark(std::string_view marked) {
  constexpr std::string_view open = "«";
  constexpr std::string_view close = "»";
  Unmarked out;
  const std::size_t start = marked.find(open);
  if (start == std::string_view::npos) {
    out.text = std::string(marked);
    return out;
  }
  const std::size_t end = marked.find(close, start);
  out.text = std::string(marked.substr(0, start));
  out.text += marked.substr(start + open.size(), end - start - open.size());
  out.text += marked.substr(end + close.size());
  out.span = Span{start, end - open.size()};
  return out;
}

struct ErrorCase {
  std::string name;
  std::string document;  // with the expected span marked
  std::string reason;
  std::vector<std::string> keys;
};

inline void expect_error(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  const Unmarked doc = unmark(c.document);
  auto result = de::from_str(doc.text);
  ASSERT_FALSE(result.has_value()) << "document read without error";
  const DocumentError& error = result.error();
  EXPECT_EQ(error.reason(), c.reason);
  EXPECT_EQ(error.span(), doc.span)
      << "span text: "
      << (error.span()
              ? doc.text.substr(error.span()->start, error.span()->end - error.span()->start)
              : std::string("<none>"));
  EXPECT_EQ(error.keys(), c.keys);
  ASSERT_NE(error.source_text(), nullptr);
  EXPECT_EQ(*error.source_text(), doc.text);
}

inline RawConfig read_ok(std::string_view document) {
  return test_support::ok(de::from_str(document));
}

// The one profile "a" of a document that must read.
inline RawProfile read_profile(std::string_view document) {
  RawConfig config = read_ok(document);
  auto found = config.profiles.find("a");
  EXPECT_NE(found, config.profiles.end());
  return found == config.profiles.end() ? RawProfile{} : found->second;
}

}  // namespace burrowkit::config::testing
