/*
 * Turns a runtime failure into a configuration diagnostic located at the profile's source, with
 * the command set when one is given. It carries the unsupported-capability code and names the
 * capability field only when the first backend error in the chain has that kind; any other failure
 * gets the native error code and no field.
 */
#include "burrowkit/runtime/native_diagnostic.hpp"

#include <string>

#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::runtime {

config::ConfigDiagnostic config_diagnostic_for_runtime_failure(
    const config::ProfileSourceContext& context, std::optional<std::string_view> command,
    const base::Error& error) {
  config::ProfileSourceContext located = context.clone();
  if (command) located.command = std::string(*command);

  // Only the first backend error counts; later ones in the chain are its causes.
  const auto* backend = base::find_in_chain<linux_backend::LinuxBackendError>(error);
  const bool unsupported =
      backend != nullptr &&
      backend->kind() == linux_backend::LinuxBackendError::Kind::UnsupportedCapability;
  return config::ConfigDiagnostic::for_runtime_failure(
      located, unsupported ? kUnsupportedCapabilityCode : kNativeErrorCode, error.message(),
      unsupported ? std::optional<std::string_view>(kCapabilityField) : std::nullopt);
}

}  // namespace burrowkit::runtime
