// Commands to run in a sandbox: `CommandSpec` (program and arguments) and
// `CommandRequest` (how to run it: working directory, environment, timeout and the
// mode of each standard stream). Program, arguments and paths are byte strings.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/command/command_error.hpp"
#include "burrowkit/command/environment.hpp"

namespace burrowkit::command {

// True when `bytes` holds a zero byte.
bool contains_nul(std::string_view bytes);
// Empty gives EmptyProgram, then a NUL byte ProgramContainsNul.
std::expected<void, CommandError> validate_program(std::string_view program);
// A NUL byte gives ArgumentContainsNul; empty arguments are fine.
std::expected<void, CommandError> validate_argument(std::string_view argument);

class CommandSpec {
 public:
  // A spec with no arguments.
  static std::expected<CommandSpec, CommandError> create(std::string program);

  // Appends the arguments in order (owned or borrowed text alike). The first argument
  // holding a NUL byte fails the call, and nothing is appended.
  template <std::ranges::input_range Args>
  requires std::convertible_to<std::ranges::range_reference_t<Args>, std::string_view>
      std::expected<CommandSpec, CommandError> with_args(Args&& args) && {
    // One pass, so that single-pass ranges work and a failure leaves nothing behind.
    std::vector<std::string> checked;
    for (auto&& arg : args) {
      std::string_view view = arg;
      if (auto valid = validate_argument(view); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
      checked.emplace_back(view);
    }
    args_.insert(args_.end(), std::make_move_iterator(checked.begin()),
                 std::make_move_iterator(checked.end()));
    return std::move(*this);
  }
  std::expected<CommandSpec, CommandError> with_args(
      std::initializer_list<std::string_view> args) && {
    return std::move(*this).with_args(std::vector<std::string_view>(args));
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;

 private:
  explicit CommandSpec(std::string program) : program_(std::move(program)) {}
  std::string program_;
  std::vector<std::string> args_;
};

// Whole seconds plus nanoseconds below one second.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static Duration from_millis(std::uint64_t milliseconds) {
    return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1000000u};
  }

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

class TimeoutPolicy {
 public:
  enum class Kind { BackendDefault, Limit, Disabled };

  static TimeoutPolicy backend_default() { return TimeoutPolicy(Kind::BackendDefault, {}); }
  static TimeoutPolicy limit(Duration duration) { return TimeoutPolicy(Kind::Limit, duration); }
  static TimeoutPolicy disabled() { return TimeoutPolicy(Kind::Disabled, {}); }

  Kind kind() const { return kind_; }
  // The limit (zero unless the kind is Limit).
  Duration duration() const { return duration_; }

  friend bool operator==(const TimeoutPolicy&, const TimeoutPolicy&) = default;

 private:
  TimeoutPolicy(Kind kind, Duration duration) : kind_(kind), duration_(duration) {}
  Kind kind_;
  Duration duration_;
};

// "backend-default", "limit", "disabled": the configuration words.
std::string_view to_string(TimeoutPolicy::Kind kind);
std::optional<TimeoutPolicy::Kind> parse_timeout_kind(std::string_view text);

enum class StdioMode { Inherit, Null, Pipe };

// "inherit", "null", "pipe": the configuration words.
std::string_view to_string(StdioMode mode);
std::optional<StdioMode> parse_stdio_mode(std::string_view text);

class CommandRequest {
 public:
  // No working directory, the core environment, the backend's default timeout, stdin
  // from the null device, stdout and stderr piped.
  static CommandRequest create(CommandSpec command) { return CommandRequest(std::move(command)); }

  // Replaces any earlier directory. Relative paths are kept as given: they are
  // resolved against the sandbox's current directory when the request is prepared.
  // Fails, in this order, for an empty path, a NUL byte and a ".." component.
  std::expected<CommandRequest, CommandError> with_working_directory(std::string path) &&;
  CommandRequest with_environment(EnvironmentSpec environment) && {
    environment_ = std::move(environment);
    return std::move(*this);
  }
  CommandRequest with_timeout(TimeoutPolicy timeout) && {
    timeout_ = timeout;
    return std::move(*this);
  }
  CommandRequest with_stdin(StdioMode mode) && {
    stdin_ = mode;
    return std::move(*this);
  }
  CommandRequest with_stdout(StdioMode mode) && {
    stdout_ = mode;
    return std::move(*this);
  }
  CommandRequest with_stderr(StdioMode mode) && {
    stderr_ = mode;
    return std::move(*this);
  }

  const CommandSpec& command() const { return command_; }
  const std::optional<std::string>& working_directory() const { return working_directory_; }
  const EnvironmentSpec& environment() const { return environment_; }
  const TimeoutPolicy& timeout() const { return timeout_; }
  // Named after the fields they read (glibc defines stdin, stdout and stderr as
  // macros that expand to themselves, so these names are safe here).
  StdioMode stdin() const { return stdin_; }
  StdioMode stdout() const { return stdout_; }
  StdioMode stderr() const { return stderr_; }

  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;

 private:
  explicit CommandRequest(CommandSpec command) : command_(std::move(command)) {}

  CommandSpec command_;
  std::optional<std::string> working_directory_;
  EnvironmentSpec environment_ = EnvironmentSpec::inherit_core();
  TimeoutPolicy timeout_ = TimeoutPolicy::backend_default();
  StdioMode stdin_ = StdioMode::Null;
  StdioMode stdout_ = StdioMode::Pipe;
  StdioMode stderr_ = StdioMode::Pipe;
};

}  // namespace burrowkit::command
