// The input base of a command's environment: which host variables a backend collects.
#pragma once

#include <optional>
#include <string_view>

namespace burrowkit::command {

// From broadest to narrowest.
enum class EnvironmentBase { All, Core, None };

// "All", "Core", "None": the names used in messages.
std::string_view debug_name(EnvironmentBase base);
// "all", "core", "none": the configuration words.
std::string_view to_string(EnvironmentBase base);
std::optional<EnvironmentBase> parse_environment_base(std::string_view text);

}  // namespace burrowkit::command
