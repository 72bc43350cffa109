// Building the default command of a resolved profile from its merged `command` section.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "burrowkit/command/command.hpp"
#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/raw_model.hpp"

namespace burrowkit::config::command_builder {

// Nothing without a section; otherwise the request, or the first error: MissingCommandProgram,
// InvalidCommand wrapping the command model's refusal, or InvalidValue for a time-out
// table whose mode and milliseconds do not fit together. Errors carry no context.
std::expected<std::optional<command::CommandRequest>, ConfigError> build_command(
    const std::optional<RawCommand>& section, std::string_view profile);

}  // namespace burrowkit::config::command_builder
