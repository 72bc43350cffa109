// The configuration words of the policy's enumerations are tables indexed by the
// enumerator's value; these two helpers read such a table in either direction.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace burrowkit::policy::detail {

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : std::string_view();
}

// Exact byte comparison: the words are case-sensitive and never trimmed.
template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace burrowkit::policy::detail
