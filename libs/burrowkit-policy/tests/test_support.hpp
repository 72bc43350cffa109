// Small helpers shared by the policy tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy::testing {

// The value of a result that must have succeeded; a failure is reported with the
// error's message and aborts the process, since every caller needs the value.
template <class T>
T ok(std::expected<T, PolicyError> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error().message();
    std::abort();
  }
  return std::move(*result);
}

// The error of a result that must have failed, or an empty-path error after reporting.
template <class T>
PolicyError err(const std::expected<T, PolicyError>& result) {
  if (result) {
    ADD_FAILURE() << "expected an error";
    return PolicyError::invalid_context("no error");
  }
  return result.error();
}

}  // namespace burrowkit::policy::testing
