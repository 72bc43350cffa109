// Small helpers shared by the policy tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

#include "burrowkit/policy/policy_error.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::policy::testing {

using test_support::err;
using test_support::ok;

}  // namespace burrowkit::policy::testing
