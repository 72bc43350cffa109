// Launch failures of the native backend as configuration diagnostics that point at the
// profile, so a host sees them in the same located form as configuration errors.
#pragma once

#include <optional>
#include <string_view>

#include "burrowkit/base/error.hpp"
#include "burrowkit/config/diagnostic.hpp"
#include "burrowkit/config/source_location.hpp"

namespace burrowkit::runtime {

// Diagnostic codes of launch failures.
inline constexpr std::string_view kUnsupportedCapabilityCode = "linux_unsupported_capability";
inline constexpr std::string_view kNativeErrorCode = "linux_native_error";
// The field an unsupported-capability diagnostic names.
inline constexpr std::string_view kCapabilityField = "capability";

// The first Linux backend error in the failure's cause chain decides the code: a
// capability the backend cannot safely enforce, or any other native failure. The message
// is the failure's own (top-level) text. `command`, when given, replaces the command the
// profile context shows.
config::ConfigDiagnostic config_diagnostic_for_runtime_failure(
    const config::ProfileSourceContext& context, std::optional<std::string_view> command,
    const base::Error& error);

}  // namespace burrowkit::runtime
