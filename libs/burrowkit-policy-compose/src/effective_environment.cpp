// The child environment of an effective sandbox: requested specification, then the
// ceiling's, restricted to the names the request produced.
#include "burrowkit/compose/effective_environment.hpp"

#include <unordered_set>

namespace burrowkit::compose {

using command::EnvironmentBase;

namespace {

// Lower is broader: All < Core < None.
int breadth_rank(EnvironmentBase base) {
  switch (base) {
    case EnvironmentBase::All:
      return 0;
    case EnvironmentBase::Core:
      return 1;
    case EnvironmentBase::None:
      return 2;
  }
  return 2;
}

CompositionError from_command_error(command::CommandError error) {
  if (error.kind() == command::CommandError::Kind::EnvironmentBaseTooPermissive) {
    return CompositionError::environment_base_too_permissive(error.required(), error.supplied());
  }
  return CompositionError::environment_application(std::move(error));
}

}  // namespace

EnvironmentBase EffectiveEnvironment::effective_base() const {
  return breadth_rank(requested_.base()) >= breadth_rank(ceiling_.base()) ? requested_.base()
                                                                          : ceiling_.base();
}

std::expected<std::map<std::string, std::string>, CompositionError> EffectiveEnvironment::apply_to(
    command::EnvironmentInput input) const {
  const EnvironmentBase required = effective_base();
  if (breadth_rank(input.base) < breadth_rank(required)) {
    return std::unexpected(CompositionError::environment_base_too_permissive(required, input.base));
  }

  auto produced = requested_.apply_to(std::move(input));
  if (!produced) return std::unexpected(from_command_error(std::move(produced.error())));
  std::unordered_set<command::EnvironmentNameKey> requested_names;
  requested_names.reserve(produced->variables.size());
  for (const auto& [name, value] : produced->variables) {
    requested_names.insert(command::EnvironmentNameKey::create(name));
  }

  auto bounded = ceiling_.apply_to(std::move(*produced));
  if (!bounded) return std::unexpected(from_command_error(std::move(bounded.error())));

  // The ceiling narrows what the request produced; a variable it would add on its own
  // was never asked for.
  std::erase_if(bounded->variables, [&](const auto& entry) {
    return !requested_names.contains(command::EnvironmentNameKey::create(entry.first));
  });
  return std::move(bounded->variables);
}

}  // namespace burrowkit::compose
