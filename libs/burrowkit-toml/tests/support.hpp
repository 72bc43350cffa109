// Helpers shared by the test files: locating a snippet in a document, looking a value up
// by path, and checking that every span of a tree lies inside its text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "burrowkit/toml/parser.hpp"
#include "dump.hpp"

namespace burrowkit::toml::testing {

// The span of the `nth` occurrence of `snippet` (counted from 0; -1 for the last one).
inline Span span_of(std::string_view doc, std::string_view snippet, int nth = -1) {
  std::size_t at = nth < 0 ? doc.rfind(snippet) : doc.find(snippet);
  for (int i = 0; nth > 0 && i < nth; ++i) at = doc.find(snippet, at + 1);
  EXPECT_NE(at, std::string_view::npos) << "snippet not in document: " << snippet;
  return Span{at, at + snippet.size()};
}

// Follows `path`, whose steps are separated by '/': a key for a table, an index for an
// array. Returns null when a step does not exist. `entry` receives the last table entry.
inline const Value* lookup(const Value& root, std::string_view path,
                           const Entry** entry = nullptr) {
  const Value* current = &root;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string step(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (const Table* table = current->as_table()) {
      auto it = table->find(step);
      if (it == table->end()) return nullptr;
      if (entry != nullptr) *entry = &it->second;
      current = &it->second.value;
    } else if (const Array* array = current->as_array()) {
      const std::size_t index = std::stoul(step);
      if (index >= array->size()) return nullptr;
      current = &(*array)[index];
    } else {
      return nullptr;
    }
  }
  return current;
}

inline void expect_spans_inside(const Value& value, std::size_t size) {
  EXPECT_LE(value.span().start, value.span().end);
  EXPECT_LE(value.span().end, size);
  if (const Array* array = value.as_array()) {
    for (const Value& element : *array) expect_spans_inside(element, size);
  } else if (const Table* table = value.as_table()) {
    for (const auto& [key, entry] : *table) {
      EXPECT_LT(entry.key_span.start, entry.key_span.end);
      EXPECT_LE(entry.key_span.end, size);
      expect_spans_inside(entry.value, size);
    }
  }
}

}  // namespace burrowkit::toml::testing
