// Command building: program, arguments, working directory, environment, streams, time-out.
#include "burrowkit/config/build_command.hpp"

#include <string>
#include <utility>

#include "merged_builders.hpp"

namespace burrowkit::config::command_builder {

namespace {

// `Environment` is a raw environment section or its merged view, whose entries hold
// pointers.
template <class Environment>
std::expected<command::EnvironmentSpec, command::CommandError> build_environment(
    const Environment& section) {
  // The core-inheritance base is the default; only `All` and `None` replace it, so any other value
  // of `inherit` keeps inheriting the core set.
  command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  if (section.inherit == command::EnvironmentBase::All)
    environment = command::EnvironmentSpec::inherit_all();
  if (section.inherit == command::EnvironmentBase::None) {
    environment = command::EnvironmentSpec::empty();
  }
  // Filters go in before any override. The first pattern that `EnvironmentPattern::create` refuses
  // ends the build with that error, and no partly built environment is returned.
  for (const auto& [text, action] : section.filters) {
    auto pattern = command::EnvironmentPattern::create(detail::entry(text));
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    environment.insert_filter(std::move(*pattern), action);
  }
  // Removals come after settings: of a name both set and removed, the removal stays.
  for (const auto& [name, value] : section.set) {
    // `detail::entry` gives the entry itself for either kind of section, so this one template body
    // serves both the raw section and its merged view.
    auto inserted = environment.insert_override(
        detail::entry(name), command::EnvironmentOverride::set(detail::entry(value)));
    // A refused override is passed on as a `CommandError`; `build_command_section` wraps it as
    // `invalid_command` for the profile.
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  // Set entries are all inserted first, so a removal that follows under the same name is the last
  // override written.
  for (const auto& name : section.remove) {
    auto inserted =
        environment.insert_override(detail::entry(name), command::EnvironmentOverride::remove());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return environment;
}

// The mode is required. `limit` requires milliseconds, and the other two kinds forbid them. For
// example, `mode = "limit"` without milliseconds is refused on `command.timeout.milliseconds`, and
// `mode = "disabled"` with `milliseconds = 500` is refused on the same field.
std::expected<command::TimeoutPolicy, ConfigError> build_timeout(const RawTimeout& section,
                                                                 std::string_view profile) {
  constexpr std::string_view kMilliseconds = "command.timeout.milliseconds";
  if (!section.mode)
    return std::unexpected(
        error::invalid_value(profile, "command.timeout.mode", "value is required"));
  switch (*section.mode) {
    case command::TimeoutPolicy::Kind::Limit:
      if (!section.milliseconds) {
        return std::unexpected(
            error::invalid_value(profile, kMilliseconds, "value is required for limit"));
      }
      return command::TimeoutPolicy::limit(command::Duration::from_millis(*section.milliseconds));
    case command::TimeoutPolicy::Kind::BackendDefault:
    case command::TimeoutPolicy::Kind::Disabled:
      if (section.milliseconds) {
        return std::unexpected(
            error::invalid_value(profile, kMilliseconds, "only valid with mode = \"limit\""));
      }
      return *section.mode == command::TimeoutPolicy::Kind::Disabled
                 ? command::TimeoutPolicy::disabled()
                 : command::TimeoutPolicy::backend_default();
  }
  // Reached only when `mode` holds a value outside the three listed kinds; such a value falls back
  // to the backend default.
  return command::TimeoutPolicy::backend_default();
}

// `Command` is a raw command section or its merged view, which holds pointers.
template <class Command>
std::expected<std::optional<command::CommandRequest>, ConfigError> build_command_section(
    const std::optional<Command>& section, std::string_view profile) {
  // An absent section is a success that holds no command, which is different from an error.
  if (!section) return std::nullopt;
  // Turns an error from the command model into `invalid_command` naming the profile, so each step
  // below can return it directly.
  auto invalid = [profile](command::CommandError error) {
    return std::unexpected(ConfigError::invalid_command(std::string(profile), std::move(error)));
  };
  // The program is the only required field. Without it the error is `missing_command_program`, not
  // `invalid_command`.
  if (!section->program) {
    return std::unexpected(ConfigError::missing_command_program(std::string(profile)));
  }
  auto spec = command::CommandSpec::create(*section->program);
  if (!spec) return invalid(std::move(spec.error()));
  if (section->args) {
    // `with_args` consumes the spec and returns a new result, which replaces `spec` and is checked
    // again.
    spec = std::move(*spec).with_args(*section->args);
    if (!spec) return invalid(std::move(spec.error()));
  }
  // From here on, each `with_` call consumes `request` and its result is assigned back. The steps
  // run in a fixed order: directory, environment, streams, then timeout.
  command::CommandRequest request = command::CommandRequest::create(std::move(*spec));
  if (section->working_directory) {
    auto with_directory = std::move(request).with_working_directory(*section->working_directory);
    if (!with_directory) return invalid(std::move(with_directory.error()));
    request = std::move(*with_directory);
  }
  if (section->environment) {
    auto environment = build_environment(*section->environment);
    if (!environment) return invalid(std::move(environment.error()));
    request = std::move(request).with_environment(std::move(*environment));
  }
  if (section->stdio) {
    const RawStdio& stdio = *section->stdio;
    // Each stream is set only when it is given; a stream left unset keeps the value the request
    // was created with.
    if (stdio.stdin) request = std::move(request).with_stdin(*stdio.stdin);
    if (stdio.stdout) request = std::move(request).with_stdout(*stdio.stdout);
    if (stdio.stderr) request = std::move(request).with_stderr(*stdio.stderr);
  }
  if (section->timeout) {
    auto timeout = build_timeout(*section->timeout, profile);
    // `build_timeout` already reports a `ConfigError` with its own field, so its error is passed
    // on without wrapping.
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    request = std::move(request).with_timeout(*timeout);
  }
  return request;
}

}  // namespace

// One overload takes a raw command section and the other the merged profile's command; both go
// through the same template.
std::expected<std::optional<command::CommandRequest>, ConfigError> build_command(
    const std::optional<RawCommand>& section, std::string_view profile) {
  return build_command_section(section, profile);
}

std::expected<std::optional<command::CommandRequest>, ConfigError> build_command(
    const detail::MergedProfile& merged, std::string_view profile) {
  return build_command_section(merged.command, profile);
}

}  // namespace burrowkit::config::command_builder
