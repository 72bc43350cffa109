// Failure conversions that no Python call can reach on a healthy system (a failed flock,
// a poisoned lock) are checked here, beside the whole store table, so every kind of
// store failure is known to land in its class with its own text.
#include "conversions.hpp"

#include <concepts>
#include <string>
#include <vector>

#include "burrowkit/backend/execution_error.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/permissions/store_error.hpp"
#include "burrowkit/runtime/native_diagnostic.hpp"
#include "burrowkit/runtime/runtime_error.hpp"
#include "embedded_python.hpp"

namespace burrowkit::python {
namespace {

using permissions::StoreError;
using testing::take_error;

struct StoreCase {
  StoreError error;
  std::string expected;  // "<class>: <message>"
};

// Fourteen store failure kinds, one row each, with the Python class and the full text pinned
// together. Four kinds (schema version, poisoned lock, mismatched grant, non-persistent grant)
// share the base BurrowkitStoreError class, so only their text tells them apart.
TEST(StoreErrorConversion, EveryKindHasItsClassAndKeepsItsText) {
  // One errno is shared by the read and write rows, so both must show the same OS text with its
  // number, "Permission denied (os error 13)", behind their own prefix.
  const base::OsError denied(EACCES);
  // Edge values in the table: the relative path holds a newline, which must come back escaped as
  // \n inside quotes. The schema version is 4294967295, the largest unsigned 32-bit value, and
  // must print in full. The last row is the failed flock from ENOLCK.
  const std::vector<StoreCase> cases = {
      {StoreError::path_not_absolute("rel\n.json"),
       "BurrowkitStorePathError: permission store path must be absolute: \"rel\\n.json\""},
      {StoreError::read(denied),
       "BurrowkitStoreReadError: cannot read permission store: Permission denied (os error 13)"},
      {StoreError::invalid_store("bad"),
       "BurrowkitStoreFormatError: invalid permission store: bad"},
      {StoreError::unsupported_schema_version(4294967295u),
       "BurrowkitStoreError: unsupported permission store schema version 4294967295"},
      {StoreError::lock_poisoned(), "BurrowkitStoreError: permission store lock is poisoned"},
      {StoreError::grant_does_not_match_request(),
       "BurrowkitStoreError: permission grant does not match request"},
      {StoreError::grant_not_persistent(),
       "BurrowkitStoreError: only persistent grants may be written to the permission store"},
      {StoreError::write(denied),
       "BurrowkitStoreWriteError: cannot write permission store: Permission denied (os error 13)"},
      {StoreError::invalid_grant_id(), "BurrowkitInvalidGrantIdError: invalid grant id"},
      {StoreError::grant_not_found(),
       "BurrowkitGrantNotFoundError: permission grant was not found"},
      {StoreError::snapshot_expired(),
       "BurrowkitListingSnapshotExpiredError: permission grant listing snapshot expired"},
      {StoreError::invalid_page_size(0, 1000),
       "BurrowkitInvalidPageSizeError: invalid permission grant page size 0; maximum is 1000"},
      {StoreError::invalid_cursor(),
       "BurrowkitInvalidCursorError: invalid permission grant listing cursor"},
      {StoreError::lock_failed(base::OsError(ENOLCK)),
       "BurrowkitStoreLockedError: permission store lock failed: No locks available (os error "
       "37)"},
  };
  // Each case raises and then reads the error back; take_error clears it, so every row starts with
  // no error pending.
  for (const StoreCase& c : cases) {
    // raise() must return nullptr, the value a C-API entry point hands back after setting an
    // exception.
    EXPECT_EQ(store_error(c.error).raise(), nullptr);
    EXPECT_EQ(take_error(), c.expected);
  }
}

// All four ClosedKind values raise the same BurrowkitPermissionError class; only the message says
// which object was closed.
TEST(ClosedPermissionError, NamesTheClosedObject) {
  const std::vector<std::pair<ClosedKind, std::string>> cases = {
      {ClosedKind::Request, "Burrowkit permission request is closed"},
      {ClosedKind::EscalationRequest, "Burrowkit permission escalation request is closed"},
      {ClosedKind::Grant, "Burrowkit permission grant is closed"},
      {ClosedKind::Store, "Burrowkit permission store is closed"},
  };
  for (const auto& [kind, message] : cases) {
    // The return value is not checked here; take_error both reads the pending exception and clears
    // it before the next kind.
    closed_permission_error(kind).raise();
    EXPECT_EQ(take_error(), "BurrowkitPermissionError: " + message);
  }
}

// These helpers only pick a class; the message passes through unchanged. permission_error takes a
// StoreError but raises BurrowkitPermissionError, not the BurrowkitGrantNotFoundError that
// store_error gives the same failure above.
TEST(PlainConversions, KeepTheTextUnchanged) {
  const std::vector<std::pair<PendingException, std::string>> cases = {
      {launch_error("runtime is closed"), "BurrowkitLaunchError: runtime is closed"},
      {stream_error("stdin is not readable"), "BurrowkitStreamError: stdin is not readable"},
      {process_error("sandbox process is closed"),
       "BurrowkitProcessError: sandbox process is closed"},
      {escalation_error("dynamic escalation is disabled for this runtime"),
       "BurrowkitEscalationError: dynamic escalation is disabled for this runtime"},
      {permission_error(StoreError::grant_not_found()),
       "BurrowkitPermissionError: permission grant was not found"},
      {configuration_error("TOML must not be empty"),
       "BurrowkitConfigurationError: TOML must not be empty"},
      {initialization_error("missing Burrowkit native resource: /x"),
       "BurrowkitInitializationError: missing Burrowkit native resource: /x"},
  };
  // Each stored PendingException is raised only here, one at a time, so take_error sees exactly
  // that one.
  for (const auto& [pending, expected] : cases) {
    pending.raise();
    EXPECT_EQ(take_error(), expected);
  }
}

// initialization_error_from_python takes over the exception already pending in the interpreter and
// folds its class name and text into the new message.
TEST(InitializationErrorFromPython, ShowsClassNameAndText) {
  PyErr_SetString(PyExc_FileNotFoundError, "no such file: 'a'");
  PendingException pending = initialization_error_from_python();
  // The source exception must be consumed at once, so nothing stays pending between building the
  // conversion and raising it.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  pending.raise();
  EXPECT_EQ(take_error(), "BurrowkitInitializationError: FileNotFoundError: no such file: 'a'");
}

// The exception a failed launch raises, with its attributes, as one line of text.
template <std::derived_from<base::Error> E>
std::string launch_exception(const E& failure, const command::CommandSpec& command) {
  // A fixed source context: the profile sits at 3:1 and the capability field at 7:5. The expected
  // text therefore shows which location each failure chooses: 7:5 when the diagnostic names the
  // capability field, 3:1 when it names no field.
  config::ProfileSourceContext context{
      .profile = "tool",
      .location = config::SourceLocation{.line = 3, .column = 1},
      .path = "/etc/tools.toml",
      .command = "old command",
      .field_locations = {{"capability", config::SourceLocation{.line = 7, .column = 5}}},
      .platform = permissions::PlatformId::Linux,
  };
  // The diagnostic is built from the context, the command's display form and the failure itself,
  // so the failure decides the code and field.
  auto error = runtime::RuntimeError::launch_failed(
      failure, runtime::config_diagnostic_for_runtime_failure(
                   context, config::resolve::display_command(command), failure));
  // raise_runtime_error must leave the exception pending and return nullptr; the lines after it
  // read that exception.
  EXPECT_EQ(raise_runtime_error(error), nullptr);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns the value into an exception instance, so its attributes can be read below;
  // the PyRef wrappers release all three references on return.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value),
        owned_traceback = PyRef::steal(traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  // The eight attributes are appended as repr, so strings appear quoted and unset ones as None,
  // e.g. 'capability' beside None.
  for (const char* name :
       {"code", "config_path", "profile", "platform", "field", "command", "line", "column"}) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(value, name));
    text += " " + testing::repr(attribute.get());
  }
  // str() of the exception is the multi-line diagnostic; it follows the attribute line after a
  // newline.
  PyRef message = PyRef::steal(PyObject_Str(value));
  return text + "\n" + PyUnicode_AsUTF8(message.get());
}

using linux_backend::LinuxBackendError;
using Stage = backend::SandboxExecutionError::Kind;

// An unsupported-capability error wrapped in the Prepare stage gets its own code. It also gets the
// field "capability", and with it that field's location, 7:5, not the profile's 3:1.
TEST(LaunchDiagnostic, CapabilityTheBackendCannotEnforce) {
  auto failure = backend::SandboxExecutionError::wrap(
      Stage::Prepare,
      LinuxBackendError::unsupported_capability(backend::BackendCapability::StdioInherit));
  // One argument with a blank shows like two arguments: the text is only for reading.
  auto command = *command::CommandSpec::create("/usr/bin/env");
  // with_args consumes the spec, so the result is assigned back.
  command = *std::move(command).with_args({"a b"});
  // Layout: the class and attribute reprs, then "[code] message", then "  --> path:line:column"
  // and one indented line each for profile, platform, command and field.
  std::string expected =
      "BurrowkitLaunchError 'linux_unsupported_capability' '/etc/tools.toml' "
      "'tool' 'linux' 'capability' '/usr/bin/env a b' 7 5\n"
      "[linux_unsupported_capability] " +
      failure.message() +
      "\n  --> /etc/tools.toml:7:5\n  profile: tool\n  platform: linux\n"
      "  command: /usr/bin/env a b\n  field: capability";
  EXPECT_EQ(launch_exception(failure, command), expected);
  // The stage wrapper puts its "sandbox preparation failed:" prefix before the backend's own text.
  EXPECT_TRUE(
      failure.message().starts_with("sandbox preparation failed: Linux backend cannot "
                                    "safely enforce"));
}

// A spawn failure falls back to the generic native code. With no field, field is None and the
// location is the profile's 3:1.
TEST(LaunchDiagnostic, AnyOtherFailureIsANativeError) {
  auto command = *command::CommandSpec::create("prog");
  auto spawn = backend::SandboxExecutionError::wrap(
      Stage::Spawn, LinuxBackendError::process_spawn_failed(base::OsError(ENOENT)));
  EXPECT_TRUE(launch_exception(spawn, command)
                  .starts_with("BurrowkitLaunchError 'linux_native_error' '/etc/tools.toml' "
                               "'tool' 'linux' None 'prog' 3 1\n[linux_native_error] sandbox "
                               "launch failed: "));
  // The first backend error of the chain decides, also when a capability error lies below.
  auto outer = LinuxBackendError::network_gateway_setup(std::make_shared<const LinuxBackendError>(
      LinuxBackendError::unsupported_capability(backend::BackendCapability::StdioInherit)));
  // The gateway error wraps the capability error, yet the outer backend error alone sets the code,
  // so the result is linux_native_error.
  EXPECT_TRUE(
      launch_exception(outer, command).starts_with("BurrowkitLaunchError 'linux_native_error'"));
  // A chain without any backend error.
  EXPECT_TRUE(launch_exception(permissions::StoreError::grant_not_found(), command)
                  .ends_with("\n[linux_native_error] permission grant was not found\n"
                             "  --> /etc/tools.toml:3:1\n  profile: tool\n  platform: linux\n"
                             "  command: prog"));
}

}  // namespace
}  // namespace burrowkit::python
