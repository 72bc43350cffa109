// Taking the value or the error out of a result a test is sure about.
//
// A wrong guess fails the test with the error's message (or the fact that there was none)
// and ends the test there by throwing: GoogleTest catches the exception, marks the test
// failed and goes on with the next one, so no caller needs a stand-in value to carry on.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace burrowkit::test_support {

// Ends the current test after its failure was recorded.
class UnexpectedOutcome : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class E>
std::string describe(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return "an error without a message";
  }
}

}  // namespace detail

// The value of a result that must have succeeded.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) {
    const std::string text = "unexpected error: " + detail::describe(result.error());
    ADD_FAILURE() << text;
    throw UnexpectedOutcome(text);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error of a result that must have failed.
template <class T, class E>
E err(std::expected<T, E>&& result) {
  if (result) {
    ADD_FAILURE() << "expected an error, got a value";
    throw UnexpectedOutcome("expected an error, got a value");
  }
  return std::move(result.error());
}
template <class T, class E>
E err(const std::expected<T, E>& result) {
  if (result) {
    ADD_FAILURE() << "expected an error, got a value";
    throw UnexpectedOutcome("expected an error, got a value");
  }
  return result.error();
}

}  // namespace burrowkit::test_support
