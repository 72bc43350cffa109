// Failure conversions.
#include "conversions.hpp"

#include <utility>

#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/diagnostic.hpp"
#include "burrowkit/permissions/store_error.hpp"
#include "burrowkit/runtime/runtime_error.hpp"
#include "py_ref.hpp"

namespace burrowkit::python {
namespace {

using StoreKind = permissions::StoreError::Kind;

// The class of each store error kind; the specific classes are the failures a host may
// want to handle apart, everything else is the store's base class.
ExceptionClass store_class(StoreKind kind) {
  // Kinds with no class of their own break out of the switch to the store base class. So does any
  // value outside the listed enumerators.
  switch (kind) {
    case StoreKind::PathNotAbsolute:
      return ExceptionClass::BurrowkitStorePathError;
    case StoreKind::ReadFailure:
      return ExceptionClass::BurrowkitStoreReadError;
    case StoreKind::InvalidStore:
      return ExceptionClass::BurrowkitStoreFormatError;
    case StoreKind::WriteFailure:
      return ExceptionClass::BurrowkitStoreWriteError;
    case StoreKind::InvalidGrantId:
      return ExceptionClass::BurrowkitInvalidGrantIdError;
    case StoreKind::GrantNotFound:
      return ExceptionClass::BurrowkitGrantNotFoundError;
    case StoreKind::SnapshotExpired:
      return ExceptionClass::BurrowkitListingSnapshotExpiredError;
    case StoreKind::InvalidPageSize:
      return ExceptionClass::BurrowkitInvalidPageSizeError;
    case StoreKind::InvalidCursor:
      return ExceptionClass::BurrowkitInvalidCursorError;
    case StoreKind::LockFailed:
      return ExceptionClass::BurrowkitStoreLockedError;
    case StoreKind::UnsupportedSchemaVersion:
    case StoreKind::LockPoisoned:
    case StoreKind::GrantDoesNotMatchRequest:
    case StoreKind::GrantNotPersistent:
      break;
  }
  return ExceptionClass::BurrowkitStoreError;
}

using RuntimeKind = runtime::RuntimeError::Kind;

// This groups the runtime kinds into six classes. The stream kinds break out to
// BurrowkitStreamError, which is also the result for any unlisted value.
ExceptionClass plain_runtime_class(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::EmptyConfiguration:
    case RuntimeKind::Configuration:
    case RuntimeKind::InvalidWorkspaceRoot:
    case RuntimeKind::InvalidRuntimeInputs:
      return ExceptionClass::BurrowkitConfigurationError;
    case RuntimeKind::MissingNativeResource:
    case RuntimeKind::NativeBackend:
      return ExceptionClass::BurrowkitInitializationError;
    case RuntimeKind::InvalidPlan:
    case RuntimeKind::GrantRequired:
    case RuntimeKind::Authorization:
    case RuntimeKind::GrantAlreadyUsed:
    case RuntimeKind::UnboundProgram:
      return ExceptionClass::BurrowkitPermissionError;
    case RuntimeKind::NoCommand:
    case RuntimeKind::InvalidCommand:
    case RuntimeKind::LaunchFailed:
      return ExceptionClass::BurrowkitLaunchError;
    case RuntimeKind::UnboundEscalatedProgram:
    case RuntimeKind::EscalationDisabled:
    case RuntimeKind::EscalationNotAllowed:
    case RuntimeKind::UnsupportedFilesystemOperation:
    case RuntimeKind::InvalidCapability:
    case RuntimeKind::Escalation:
      return ExceptionClass::BurrowkitEscalationError;
    case RuntimeKind::ProcessClosed:
    case RuntimeKind::ProcessFailed:
    case RuntimeKind::Interrupted:
      return ExceptionClass::BurrowkitProcessError;
    case RuntimeKind::StreamClosed:
    case RuntimeKind::StdinNotReadable:
    case RuntimeKind::StreamMissing:
    case RuntimeKind::StdinMissing:
    case RuntimeKind::StreamFailed:
      break;
  }
  return ExceptionClass::BurrowkitStreamError;
}

// This gives the noun for the "Burrowkit <noun> is closed" message. Store and any unlisted value
// give "permission store".
std::string_view closed_kind_name(ClosedKind kind) {
  switch (kind) {
    case ClosedKind::Request:
      return "permission request";
    case ClosedKind::EscalationRequest:
      return "permission escalation request";
    case ClosedKind::Grant:
      return "permission grant";
    case ClosedKind::Store:
      break;
  }
  return "permission store";
}

// This copies the diagnostic into attributes. The platform is turned into text with
// permissions::to_string, and a location becomes a line/column Position. Absent parts stay
// nullopt, so they later become None. The message is the human rendering.
PyObject* raise_rendered(ExceptionClass kind, const config::ConfigDiagnostic& diagnostic) {
  DiagnosticAttributes attributes{
      .code = diagnostic.code,
      .config_path = diagnostic.config_path,
      .profile = diagnostic.profile,
      .platform = diagnostic.platform
                      ? std::optional<std::string>(permissions::to_string(*diagnostic.platform))
                      : std::nullopt,
      .field = diagnostic.field,
      .command = diagnostic.command,
      .position = diagnostic.location
                      ? std::optional<DiagnosticAttributes::Position>(
                            {diagnostic.location->line, diagnostic.location->column})
                      : std::nullopt,
  };
  return raise_diagnostic(kind, diagnostic.render_human(), attributes);
}

}  // namespace

// Each maker below only pairs a class with text. It touches no Python object, so it can run
// without the interpreter lock.
PendingException launch_error(std::string text) {
  return {ExceptionClass::BurrowkitLaunchError, std::move(text)};
}
PendingException stream_error(std::string text) {
  return {ExceptionClass::BurrowkitStreamError, std::move(text)};
}
PendingException stream_error(const base::Error& error) { return stream_error(error.message()); }
PendingException process_error(std::string text) {
  return {ExceptionClass::BurrowkitProcessError, std::move(text)};
}
PendingException process_error(const base::Error& error) { return process_error(error.message()); }
PendingException escalation_error(std::string text) {
  return {ExceptionClass::BurrowkitEscalationError, std::move(text)};
}
PendingException escalation_error(const base::Error& error) {
  return escalation_error(error.message());
}
PendingException permission_error(std::string text) {
  return {ExceptionClass::BurrowkitPermissionError, std::move(text)};
}
PendingException permission_error(const base::Error& error) {
  return permission_error(error.message());
}
PendingException configuration_error(std::string text) {
  return {ExceptionClass::BurrowkitConfigurationError, std::move(text)};
}
PendingException initialization_error(std::string text) {
  return {ExceptionClass::BurrowkitInitializationError, std::move(text)};
}

// Normalizing turns the pending value into an exception instance, so str() gives its message. The
// fetched references are stolen into PyRef, so they are released on every return path.
PendingException initialization_error_from_python() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  // With no error pending, the class name is "Exception". A dotted tp_name such as
  // "burrowkit._burrowkit.BurrowkitError" is cut after its last dot to "BurrowkitError". A pending
  // ValueError("bad") becomes "ValueError: bad".
  std::string text = owned_type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
  if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  text += ": ";
  PyRef rendered = PyRef::steal(owned_value ? PyObject_Str(value) : nullptr);
  Py_ssize_t length = 0;
  const char* utf8 = rendered ? PyUnicode_AsUTF8AndSize(rendered.get(), &length) : nullptr;
  // If str() fails or its result cannot be encoded to UTF-8, that new error is cleared and
  // "<unprintable>" stands in for the message.
  if (utf8 != nullptr) {
    text.append(utf8, static_cast<std::size_t>(length));
  } else {
    PyErr_Clear();
    text += "<unprintable>";
  }
  return initialization_error(std::move(text));
}

// The class comes from the kind through store_class. For example, LockFailed becomes
// BurrowkitStoreLockedError and LockPoisoned becomes BurrowkitStoreError. The message is the
// error's own.
PendingException store_error(const permissions::StoreError& error) {
  return {store_class(error.kind()), error.message()};
}

// For ClosedKind::Grant this gives "Burrowkit permission grant is closed", raised as
// BurrowkitPermissionError.
PendingException closed_permission_error(ClosedKind kind) {
  std::string text = "Burrowkit ";
  text += closed_kind_name(kind);
  text += " is closed";
  return permission_error(std::move(text));
}

PyObject* raise_configuration_diagnostic(const config::ConfigError& error) {
  return raise_rendered(ExceptionClass::BurrowkitConfigurationError, error.diagnostic());
}

// From the Escalation entry, GrantRequired gives BurrowkitEscalationError, but LaunchFailed still
// goes through the plain mapping to BurrowkitLaunchError. From the Plain entry every kind uses
// plain_runtime_class.
ExceptionClass runtime_error_class(const runtime::RuntimeError& error, RuntimeEntry entry) {
  // A launch the backend refused is a launch failure out of any entry.
  if (entry == RuntimeEntry::Escalation && error.kind() != RuntimeKind::LaunchFailed) {
    return ExceptionClass::BurrowkitEscalationError;
  }
  return plain_runtime_class(error.kind());
}

// With a diagnostic present, the error is raised with the rendered text and the attributes.
// Otherwise only the message is used. Either way the return is null.
PyObject* raise_runtime_error(const runtime::RuntimeError& error, RuntimeEntry entry) {
  ExceptionClass kind = runtime_error_class(error, entry);
  if (error.diagnostic()) return raise_rendered(kind, *error.diagnostic());
  return raise_error(kind, error.message());
}

}  // namespace burrowkit::python
