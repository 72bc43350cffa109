// Exception classes: their names, bases and docstrings, created once per process.
#include "exceptions.hpp"

#include <array>
#include <string>

#include "once_cell.hpp"
#include "py_ref.hpp"

namespace burrowkit::python {
namespace {

using enum ExceptionClass;

// Each row describes one exception class. Its position in kSpecs must equal the enum value of
// `kind`.
struct ExceptionSpec {
  ExceptionClass kind;
  const char* name;  // full name: the part before the last dot becomes `__module__`
  std::optional<ExceptionClass> base;  // none: Exception
  const char* doc;
};

// The table is indexed directly by enum value. The static_assert below checks both that order and
// that each base comes first.
constexpr std::array<ExceptionSpec, kExceptionClassCount> kSpecs{{
    {BurrowkitError, "burrowkit._burrowkit.BurrowkitError", std::nullopt,
     "Base class for errors raised by Burrowkit."},
    {BurrowkitConfigurationError, "burrowkit._burrowkit.BurrowkitConfigurationError",
     BurrowkitError, "The TOML configuration or runtime context is invalid."},
    {BurrowkitInitializationError, "burrowkit._burrowkit.BurrowkitInitializationError",
     BurrowkitError, "The native Burrowkit backend could not be initialized."},
    {BurrowkitLaunchError, "burrowkit._burrowkit.BurrowkitLaunchError", BurrowkitError,
     "The native sandbox process could not be launched."},
    {BurrowkitPermissionError, "burrowkit._burrowkit.BurrowkitPermissionError", BurrowkitError,
     "The trusted preflight grant was missing, invalid, expired, or insufficient."},
    {BurrowkitEscalationError, "burrowkit._burrowkit.BurrowkitEscalationError",
     BurrowkitPermissionError,
     "The dynamic permission escalation could not be created or authorized."},
    {BurrowkitStoreError, "burrowkit._burrowkit.BurrowkitStoreError", BurrowkitPermissionError,
     "The host-owned permission store could not complete the requested operation."},
    {BurrowkitStorePathError, "burrowkit._burrowkit.BurrowkitStorePathError", BurrowkitStoreError,
     "The persistent permission store path is invalid."},
    {BurrowkitGrantNotFoundError, "burrowkit._burrowkit.BurrowkitGrantNotFoundError",
     BurrowkitStoreError, "The requested persistent permission grant was not found."},
    {BurrowkitListingSnapshotExpiredError,
     "burrowkit._burrowkit.BurrowkitListingSnapshotExpiredError", BurrowkitStoreError,
     "The permission listing changed before the next page was requested."},
    {BurrowkitInvalidGrantIdError, "burrowkit._burrowkit.BurrowkitInvalidGrantIdError",
     BurrowkitStoreError, "The persistent permission grant ID is invalid."},
    {BurrowkitInvalidCursorError, "burrowkit._burrowkit.BurrowkitInvalidCursorError",
     BurrowkitStoreError, "The persistent permission listing cursor is invalid."},
    {BurrowkitInvalidPageSizeError, "burrowkit._burrowkit.BurrowkitInvalidPageSizeError",
     BurrowkitStoreError, "The persistent permission page size is invalid."},
    {BurrowkitStoreLockedError, "burrowkit._burrowkit.BurrowkitStoreLockedError",
     BurrowkitStoreError, "The persistent permission store lock could not be acquired."},
    {BurrowkitStoreReadError, "burrowkit._burrowkit.BurrowkitStoreReadError", BurrowkitStoreError,
     "The persistent permission store could not be read."},
    {BurrowkitStoreWriteError, "burrowkit._burrowkit.BurrowkitStoreWriteError", BurrowkitStoreError,
     "The persistent permission store could not be written."},
    {BurrowkitStoreFormatError, "burrowkit._burrowkit.BurrowkitStoreFormatError",
     BurrowkitStoreError, "The persistent permission store has an invalid format."},
    {BurrowkitProcessError, "burrowkit._burrowkit.BurrowkitProcessError", BurrowkitError,
     "A sandbox process lifecycle operation failed."},
    {BurrowkitStreamError, "burrowkit._burrowkit.BurrowkitStreamError", BurrowkitError,
     "A sandbox standard stream operation failed."},
    {BurrowkitWindowsSetupError, "burrowkit._burrowkit.BurrowkitWindowsSetupError", BurrowkitError,
     "Windows setup provisioning or verification failed."},
    {UnsupportedPlatformError, "burrowkit._burrowkit.UnsupportedPlatformError", BurrowkitError,
     "The requested Burrowkit operation is unavailable on this platform."},
}};

// For example, BurrowkitEscalationError sits at index 5 with base BurrowkitPermissionError at
// index 4, which passes. Because every base has a lower index, the recursion of create through
// exception_type cannot loop.
constexpr bool specs_in_enum_order() {
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    if (static_cast<std::size_t>(kSpecs[i].kind) != i) return false;
    if (kSpecs[i].base && static_cast<std::size_t>(*kSpecs[i].base) >= i) return false;
  }
  return true;
}
static_assert(specs_in_enum_order(), "exception table must follow the enum, bases first");

// There is one lazily filled cell per class, indexed by enum value, so each type object is made on
// first request.
std::array<OnceCell<PyObject>, kExceptionClassCount> cells;

const ExceptionSpec& spec_of(ExceptionClass kind) { return kSpecs[static_cast<std::size_t>(kind)]; }

// Replaces the pending error by SystemError with `message`, keeping the replaced error
// as its __cause__.
void raise_internal_error(const char* message) {
  // The pending error is fetched and normalized, and its traceback is attached to the instance so
  // it survives as the cause. The type and traceback references are then dropped.
  PyObject *type = nullptr, *cause = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  if (cause != nullptr && traceback != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_SystemError, message);
  // With no error pending, a plain SystemError is raised with no cause.
  if (cause == nullptr) return;
  // The new SystemError is fetched back in normalized form, so it is an instance whose cause can
  // be set before it is restored.
  PyObject *error_type = nullptr, *error = nullptr, *error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error, &error_traceback);
  PyErr_NormalizeException(&error_type, &error, &error_traceback);
  PyException_SetCause(error, cause);  // takes over the reference to `cause`
  PyErr_Restore(error_type, error, error_traceback);
}

// A missing base has its own error already pending from its own creation, so null is passed
// straight up.
PyObject* create(const ExceptionSpec& spec) {
  PyObject* base = spec.base ? exception_type(*spec.base) : PyExc_Exception;
  if (base == nullptr) return nullptr;
  return new_exception_type(spec.name, spec.doc, base);
}

// A text attribute: UTF-8 with U+FFFD for invalid bytes, since these texts carry paths
// and commands that need not be UTF-8.
PyRef decode_lossy(std::string_view text) {
  // The "replace" handler turns each invalid UTF-8 sequence into U+FFFD instead of failing, so a
  // non-UTF-8 path still yields a message.
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef text_or_none(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return decode_lossy(*text);
}

// A pointer to member picks line or column, so one helper serves both numbers. An absent position
// gives None for each.
PyRef number_or_none(const std::optional<DiagnosticAttributes::Position>& position,
                     std::uint64_t DiagnosticAttributes::Position::*member) {
  if (!position) return PyRef::borrow(Py_None);
  return PyRef::steal(PyLong_FromUnsignedLongLong((*position).*member));
}

}  // namespace

PyObject* new_exception_type(const char* qualified_name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (type == nullptr) raise_internal_error("Failed to initialize new exception type.");
  return type;
}

const char* exception_class_name(ExceptionClass kind) {
  const char* name = spec_of(kind).name;
  // This returns the part after the last dot, for example "BurrowkitStoreError" from
  // "burrowkit._burrowkit.BurrowkitStoreError". It points into the literal, so the text lives for
  // the whole program.
  return name + std::string_view(name).rfind('.') + 1;
}

PyObject* exception_type(ExceptionClass kind) {
  const ExceptionSpec& spec = spec_of(kind);
  // The first request makes the type through create, which may first make its base the same way.
  // Later requests return the cached object.
  return cells[static_cast<std::size_t>(kind)].get_or_create([&spec] { return create(spec); });
}

// This always returns null, so a caller can write `return raise_error(...)`. If the type or the
// text cannot be made, that failure's own error is left pending instead.
PyObject* raise_error(ExceptionClass kind, std::string_view message) {
  PyObject* type = exception_type(kind);
  if (type == nullptr) return nullptr;
  PyRef text = decode_lossy(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_diagnostic(ExceptionClass kind, std::string_view message,
                           const DiagnosticAttributes& attributes) {
  PyObject* type = exception_type(kind);
  if (type == nullptr) return nullptr;
  PyRef text = decode_lossy(message);
  if (!text) return nullptr;
  // The exception instance is built by calling the class with the message, so the attributes can
  // be set on it before it is raised.
  PyRef exception = PyRef::steal(PyObject_CallOneArg(type, text.get()));
  if (!exception) return nullptr;

  // Each value is made just before it is set, so the first failure stops the sequence
  // with its own error pending and the later attributes stay unset.
  auto set = [&exception](const char* name, PyRef value) {
    return value && PyObject_SetAttrString(exception.get(), name, value.get()) == 0;
  };
  using Position = DiagnosticAttributes::Position;
  const auto& position = attributes.position;
  // The code is always text, while the other text attributes become None when absent. Line and
  // column share one position, so both are numbers or both are None.
  if (!set("code", decode_lossy(attributes.code)) ||
      !set("config_path", text_or_none(attributes.config_path)) ||
      !set("profile", text_or_none(attributes.profile)) ||
      !set("platform", text_or_none(attributes.platform)) ||
      !set("field", text_or_none(attributes.field)) ||
      !set("command", text_or_none(attributes.command)) ||
      !set("line", number_or_none(position, &Position::line)) ||
      !set("column", number_or_none(position, &Position::column))) {
    return nullptr;
  }
  // Raising the instance itself, not the class with a message, carries the eight attributes with
  // the exception.
  PyErr_SetObject(type, exception.get());
  return nullptr;
}

// Each class is made in table order, bases first, and added under its short name. The first
// failure stops registration with its error pending.
PyResult<void> register_exceptions(ModuleExports& exports) {
  for (const ExceptionSpec& spec : kSpecs) {
    PyObject* type = exception_type(spec.kind);
    if (type == nullptr) return py_error();
    if (!exports.add(exception_class_name(spec.kind), type)) return py_error();
  }
  return {};
}

}  // namespace burrowkit::python
