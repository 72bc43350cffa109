// Command building: program, arguments, working directory, environment, streams, time-out.
#include "burrowkit/config/build_command.hpp"

#include <string>
#include <utility>

namespace burrowkit::config::command {

namespace cmd = burrowkit::command;

namespace {

cmd::StdioMode stdio_mode(RawStdioMode mode) {
  switch (mode) {
    case RawStdioMode::Inherit:
      return cmd::StdioMode::Inherit;
    case RawStdioMode::Null:
      return cmd::StdioMode::Null;
    case RawStdioMode::Pipe:
      return cmd::StdioMode::Pipe;
  }
  return cmd::StdioMode::Null;
}

std::expected<cmd::EnvironmentSpec, cmd::CommandError> build_environment(
    const RawEnvironment& section) {
  cmd::EnvironmentSpec environment = cmd::EnvironmentSpec::inherit_core();
  if (section.inherit == RawEnvironmentBase::All) environment = cmd::EnvironmentSpec::inherit_all();
  if (section.inherit == RawEnvironmentBase::None) environment = cmd::EnvironmentSpec::empty();
  for (const auto& [text, action] : section.filters) {
    auto pattern = cmd::EnvironmentPattern::create(text);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    environment.insert_filter(std::move(*pattern), action == RawEnvironmentFilterAction::Include
                                                       ? cmd::EnvironmentFilterAction::Include
                                                       : cmd::EnvironmentFilterAction::Exclude);
  }
  // Removals come after settings: of a name both set and removed, the removal stays.
  for (const auto& [name, value] : section.set) {
    auto inserted = environment.insert_override(name, cmd::EnvironmentOverride::set(value));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  for (const std::string& name : section.remove) {
    auto inserted = environment.insert_override(name, cmd::EnvironmentOverride::remove());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return environment;
}

std::expected<cmd::TimeoutPolicy, ConfigError> build_timeout(const RawTimeout& section,
                                                             std::string_view profile) {
  constexpr std::string_view kMilliseconds = "command.timeout.milliseconds";
  if (!section.mode)
    return std::unexpected(
        error::invalid_value(profile, "command.timeout.mode", "value is required"));
  switch (*section.mode) {
    case RawTimeoutMode::Limit:
      if (!section.milliseconds) {
        return std::unexpected(
            error::invalid_value(profile, kMilliseconds, "value is required for limit"));
      }
      return cmd::TimeoutPolicy::limit(cmd::Duration::from_millis(*section.milliseconds));
    case RawTimeoutMode::BackendDefault:
    case RawTimeoutMode::Disabled:
      if (section.milliseconds) {
        return std::unexpected(
            error::invalid_value(profile, kMilliseconds, "only valid with mode = \"limit\""));
      }
      return *section.mode == RawTimeoutMode::Disabled ? cmd::TimeoutPolicy::disabled()
                                                       : cmd::TimeoutPolicy::backend_default();
  }
  return cmd::TimeoutPolicy::backend_default();
}

}  // namespace

std::expected<std::optional<cmd::CommandRequest>, ConfigError> build_command(
    const std::optional<RawCommand>& section, std::string_view profile) {
  if (!section) return std::nullopt;
  auto invalid = [profile](cmd::CommandError error) {
    return std::unexpected(ConfigError::invalid_command(std::string(profile), std::move(error)));
  };
  if (!section->program) {
    return std::unexpected(ConfigError::missing_command_program(std::string(profile)));
  }
  auto spec = cmd::CommandSpec::create(*section->program);
  if (!spec) return invalid(std::move(spec.error()));
  if (section->args) {
    spec = std::move(*spec).with_args(*section->args);
    if (!spec) return invalid(std::move(spec.error()));
  }
  cmd::CommandRequest request = cmd::CommandRequest::create(std::move(*spec));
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
    if (stdio.stdin) request = std::move(request).with_stdin(stdio_mode(*stdio.stdin));
    if (stdio.stdout) request = std::move(request).with_stdout(stdio_mode(*stdio.stdout));
    if (stdio.stderr) request = std::move(request).with_stderr(stdio_mode(*stdio.stderr));
  }
  if (section->timeout) {
    auto timeout = build_timeout(*section->timeout, profile);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    request = std::move(request).with_timeout(*timeout);
  }
  return request;
}

}  // namespace burrowkit::config::command
