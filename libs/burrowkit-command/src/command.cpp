/*
 * Validates the parts of a command before they are stored, and maps the timeout and stdio kinds to
 * and from their configuration words. CommandSpec::create and
 * CommandRequest::with_working_directory run every check first and move the input into the object
 * only once all pass, so a failed call sets nothing. Each parse function tries every kind through
 * its to_string, so parsing is exact and case-sensitive: "pipe" parses, "Pipe" does not.
 */
#include "burrowkit/command/command.hpp"

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::command {

bool contains_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// Empty is checked before NUL, so an empty program always reports EmptyProgram.
std::expected<void, CommandError> validate_program(std::string_view program) {
  if (program.empty()) return std::unexpected(CommandError(CommandError::Kind::EmptyProgram));
  if (contains_nul(program)) {
    return std::unexpected(CommandError(CommandError::Kind::ProgramContainsNul));
  }
  return {};
}

// An empty argument is allowed; only a NUL byte is rejected.
std::expected<void, CommandError> validate_argument(std::string_view argument) {
  if (contains_nul(argument)) {
    return std::unexpected(CommandError(CommandError::Kind::ArgumentContainsNul));
  }
  return {};
}

std::expected<CommandSpec, CommandError> CommandSpec::create(std::string program) {
  if (auto valid = validate_program(program); !valid) return std::unexpected(valid.error());
  return CommandSpec(std::move(program));
}

std::string_view to_string(TimeoutPolicy::Kind kind) {
  switch (kind) {
    case TimeoutPolicy::Kind::BackendDefault:
      return "backend-default";
    case TimeoutPolicy::Kind::Limit:
      return "limit";
    case TimeoutPolicy::Kind::Disabled:
      return "disabled";
  }
  // Reached only for a value outside the three kinds; the empty view equals no configuration word.
  return {};
}

std::optional<TimeoutPolicy::Kind> parse_timeout_kind(std::string_view text) {
  using K = TimeoutPolicy::Kind;
  for (K kind : {K::BackendDefault, K::Limit, K::Disabled}) {
    if (to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view to_string(StdioMode mode) {
  switch (mode) {
    case StdioMode::Inherit:
      return "inherit";
    case StdioMode::Null:
      return "null";
    case StdioMode::Pipe:
      return "pipe";
  }
  return {};
}

std::optional<StdioMode> parse_stdio_mode(std::string_view text) {
  for (StdioMode mode : {StdioMode::Inherit, StdioMode::Null, StdioMode::Pipe}) {
    if (to_string(mode) == text) return mode;
  }
  return std::nullopt;
}

// Checks in order: empty, NUL byte, then parent traversal as judged by
// path::contains_parent_traversal, and only that last error carries the path. On success the
// request itself is moved into the result, so the call consumes it.
std::expected<CommandRequest, CommandError> CommandRequest::with_working_directory(
    std::string path) && {
  if (path.empty()) {
    return std::unexpected(CommandError(CommandError::Kind::EmptyWorkingDirectory));
  }
  if (contains_nul(path)) {
    return std::unexpected(CommandError(CommandError::Kind::WorkingDirectoryContainsNul));
  }
  if (path::contains_parent_traversal(path)) {
    return std::unexpected(CommandError::working_directory_parent_traversal(std::move(path)));
  }
  working_directory_ = std::move(path);
  return std::move(*this);
}

}  // namespace burrowkit::command
