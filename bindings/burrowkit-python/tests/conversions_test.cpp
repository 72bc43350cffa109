// Failure conversions that no Python call can reach on a healthy system (a failed flock,
// a poisoned lock) are checked here, beside the whole store table, so every kind of
// store failure is known to land in its class with its own text.
#include "conversions.hpp"

#include <string>
#include <vector>

#include "burrowkit/permissions/store_error.hpp"
#include "embedded_python.hpp"

namespace burrowkit::python {
namespace {

using permissions::StoreError;
using permissions::SystemError;
using testing::take_error;

struct StoreCase {
  StoreError error;
  std::string expected;  // "<class>: <message>"
};

TEST(StoreErrorConversion, EveryKindHasItsClassAndKeepsItsText) {
  const SystemError denied = SystemError::from_errno(EACCES);
  const std::vector<StoreCase> cases = {
      {StoreError::path_not_absolute("rel\n.json"),
       "BurrowkitStorePathError: permission store path must be absolute: \"rel\\n.json\""},
      {StoreError::read(denied),
       "BurrowkitStoreReadError: cannot read permission store: Permission denied (os error 13)"},
      {StoreError::invalid_store("bad"), "BurrowkitStoreFormatError: invalid permission store: bad"},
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
      {StoreError::grant_not_found(), "BurrowkitGrantNotFoundError: permission grant was not found"},
      {StoreError::snapshot_expired(),
       "BurrowkitListingSnapshotExpiredError: permission grant listing snapshot expired"},
      {StoreError::invalid_page_size(0, 1000),
       "BurrowkitInvalidPageSizeError: invalid permission grant page size 0; maximum is 1000"},
      {StoreError::invalid_cursor(),
       "BurrowkitInvalidCursorError: invalid permission grant listing cursor"},
      {StoreError::lock_failed(SystemError::from_errno(ENOLCK)),
       "BurrowkitStoreLockedError: permission store lock failed: No locks available (os error "
       "37)"},
  };
  for (const StoreCase& c : cases) {
    EXPECT_EQ(store_error(c.error).raise(), nullptr);
    EXPECT_EQ(take_error(), c.expected);
  }
}

TEST(ClosedPermissionError, NamesTheClosedObject) {
  const std::vector<std::pair<ClosedKind, std::string>> cases = {
      {ClosedKind::Request, "Burrowkit permission request is closed"},
      {ClosedKind::EscalationRequest, "Burrowkit permission escalation request is closed"},
      {ClosedKind::Grant, "Burrowkit permission grant is closed"},
      {ClosedKind::Store, "Burrowkit permission store is closed"},
  };
  for (const auto& [kind, message] : cases) {
    closed_permission_error(kind).raise();
    EXPECT_EQ(take_error(), "BurrowkitPermissionError: " + message);
  }
}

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
  for (const auto& [pending, expected] : cases) {
    pending.raise();
    EXPECT_EQ(take_error(), expected);
  }
}

TEST(InitializationErrorFromPython, ShowsClassNameAndText) {
  PyErr_SetString(PyExc_FileNotFoundError, "no such file: 'a'");
  PendingException pending = initialization_error_from_python();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  pending.raise();
  EXPECT_EQ(take_error(),
            "BurrowkitInitializationError: FileNotFoundError: no such file: 'a'");
}

}  // namespace
}  // namespace burrowkit::python
