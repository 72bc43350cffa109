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

namespace burrowkit::config {
class ConfigError;
}
namespace burrowkit::permissions {
class StoreError;
}
namespace burrowkit::runtime {
class RuntimeError;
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

// The entry a runtime error comes out of: the escalation entries raise each refusal of
// their own as BurrowkitEscalationError, whatever its kind.
enum class RuntimeEntry { Plain, Escalation };

// The class of a runtime error's kind, out of `entry`.
ExceptionClass runtime_error_class(const runtime::RuntimeError& error, RuntimeEntry entry);

// Raises a runtime error with its own text: a configuration failure and a launch the
// backend refused as their located diagnostic with its attributes (a launch failure's
// code and command are the runtime's), everything else plainly. Returns null. Needs the
// interpreter lock.
PyObject* raise_runtime_error(const runtime::RuntimeError& error,
                              RuntimeEntry entry = RuntimeEntry::Plain);

}  // namespace burrowkit::python
