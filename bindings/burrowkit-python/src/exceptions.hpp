// The module's 21 exception classes and the one way to raise them. Each class is
// created once per process, so every module object binds the same classes and an
// exception raised through one is caught by the class taken from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "module_exports.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

// In registration order; a class's base always comes before it.
enum class ExceptionClass {
  BurrowkitError,
  BurrowkitConfigurationError,
  BurrowkitInitializationError,
  BurrowkitLaunchError,
  BurrowkitPermissionError,
  BurrowkitEscalationError,
  BurrowkitStoreError,
  BurrowkitStorePathError,
  BurrowkitGrantNotFoundError,
  BurrowkitListingSnapshotExpiredError,
  BurrowkitInvalidGrantIdError,
  BurrowkitInvalidCursorError,
  BurrowkitInvalidPageSizeError,
  BurrowkitStoreLockedError,
  BurrowkitStoreReadError,
  BurrowkitStoreWriteError,
  BurrowkitStoreFormatError,
  BurrowkitProcessError,
  BurrowkitStreamError,
  BurrowkitWindowsSetupError,
  UnsupportedPlatformError,
};
inline constexpr std::size_t kExceptionClassCount = 21;

// The class name without its module, e.g. "BurrowkitStoreError".
const char* exception_class_name(ExceptionClass kind);

// The class object, borrowed, created on first use in the process; null with the
// Python error set when the interpreter refuses to create it. Needs the interpreter lock.
PyObject* exception_type(ExceptionClass kind);

// A new exception class (a new reference) named `qualified_name` ("module.Class"), with
// `doc` and the single base `base` and no class body. When the interpreter refuses, the
// Python error is SystemError "Failed to initialize new exception type." with the
// refusal as its cause, and the result is null. Needs the interpreter lock.
PyObject* new_exception_type(const char* qualified_name, const char* doc, PyObject* base);

// Sets the Python error to `kind` with `message` as its single argument and returns
// null, so a method can `return raise_error(...)`. Invalid UTF-8 in the message shows
// as U+FFFD rather than turning into a decoding error. Needs the interpreter lock.
PyObject* raise_error(ExceptionClass kind, std::string_view message);

// A failure met without the interpreter lock, raised once the method holds it again.
struct PendingException {
  ExceptionClass kind;
  std::string message;

  PyObject* raise() const { return raise_error(kind, message); }
};

// The fields of a configuration or launch diagnostic that a host reads from the
// exception. Absent optionals become None.
struct DiagnosticAttributes {
  struct Position {
    std::uint64_t line;
    std::uint64_t column;
  };
  std::string code{};
  std::optional<std::string> config_path{};
  std::optional<std::string> profile{};
  std::optional<std::string> platform{};
  std::optional<std::string> field{};
  std::optional<std::string> command{};
  std::optional<Position> position{};  // `line` and `column` are both set or both None
};

// Raises `kind` with `message` and sets, in this order, `code`, `config_path`,
// `profile`, `platform`, `field`, `command`, `line` and `column` on the exception object
// before raising it. Texts are decoded as UTF-8 with U+FFFD for invalid bytes. If
// setting an attribute fails, that failure is raised instead. Returns null.
PyObject* raise_diagnostic(ExceptionClass kind, std::string_view message,
                           const DiagnosticAttributes& attributes);

// Binds the 21 classes in registration order and lists them in `__all__`.
PyResult<void> register_exceptions(ModuleExports& exports);

}  // namespace burrowkit::python
