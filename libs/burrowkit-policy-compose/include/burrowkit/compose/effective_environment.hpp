// The environment half of an effective sandbox: the requested specification applied
// first, then the ceiling's, which may remove variables or change values the request
// produced but never add one.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/compose/composition_error.hpp"

namespace burrowkit::compose {

class EffectiveEnvironment {
 public:
  EffectiveEnvironment(command::EnvironmentSpec requested, command::EnvironmentSpec ceiling)
      : requested_(std::move(requested)), ceiling_(std::move(ceiling)) {}

  const command::EnvironmentSpec& requested() const { return requested_; }
  const command::EnvironmentSpec& ceiling() const { return ceiling_; }

  // The narrowest of the two bases: None if either is None, else Core if either is
  // Core, else All. A backend collects its input for this base.
  command::EnvironmentBase effective_base() const;
  // Whether `spec` equals the requested specification.
  bool requested_matches(const command::EnvironmentSpec& spec) const { return spec == requested_; }

  // The child's variables. An input broader than the effective base fails with
  // EnvironmentBaseTooPermissive; any other failure of a specification is
  // EnvironmentApplication.
  std::expected<std::map<std::string, std::string>, CompositionError> apply_to(
      command::EnvironmentInput input) const;

 private:
  command::EnvironmentSpec requested_;
  command::EnvironmentSpec ceiling_;
};

}  // namespace burrowkit::compose
