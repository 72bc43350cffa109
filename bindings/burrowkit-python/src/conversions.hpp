// The one road from a native failure to a Python exception: each function picks the
// exception class for a failure and keeps the failure's own text as the message, with
// no prefix and no rewording. The plain conversions make a PendingException, which needs
// no interpreter lock, so they serve on threads that released it; the diagnostic
// conversion builds the exception object and so needs the lock.
#pragma once

#include <string>

#include "burrowkit/base/error.hpp"
#include "exceptions.hpp"
#include "native_object.hpp"
#include "python.hpp"

namespace burrowkit::command {
class CommandSpec;
}
namespace burrowkit::config {
class ConfigError;
struct ProfileSourceContext;
}  // namespace burrowkit::config
namespace burrowkit::permissions {
class StoreError;
}

namespace burrowkit::python {

PendingException launch_error(std::string text);
PendingException stream_error(std::string text);
// An I/O error of a standard stream, through its message.
PendingException stream_error(const base::Error& error);
PendingException process_error(std::string text);
// A `SandboxExecutionError` and the other typed failures go through their message.
PendingException process_error(const base::Error& error);
PendingException escalation_error(std::string text);
// A `PermissionError` or a `PreflightError`.
PendingException escalation_error(const base::Error& error);
PendingException permission_error(std::string text);
PendingException permission_error(const base::Error& error);
PendingException configuration_error(std::string text);
PendingException initialization_error(std::string text);

// The Python error pending on this thread as an initialization failure: its class name,
// ": " and its str(). Clears the pending error. Needs the interpreter lock.
PendingException initialization_error_from_python();

// The exception class by the store error's kind, with its text.
PendingException store_error(const permissions::StoreError& error);

// Raises BurrowkitConfigurationError with the rendered diagnostic of `error` as its
// message and the eight diagnostic attributes. Returns null. Needs the interpreter lock.
PyObject* raise_configuration_diagnostic(const config::ConfigError& error);

// Raises BurrowkitLaunchError for a failed launch of `command` under the runtime's
// profile: the first Linux backend error in the failure's cause chain decides the code
// ("linux_unsupported_capability" with the field "capability" for a capability the
// backend cannot enforce, else "linux_native_error"); the message is the failure's own
// text; the command shown replaces the profile's. Returns null. Needs the interpreter lock.
PyObject* raise_launch_diagnostic(const base::Error& failure, const command::CommandSpec& command,
                                  const config::ProfileSourceContext& context);

}  // namespace burrowkit::python
