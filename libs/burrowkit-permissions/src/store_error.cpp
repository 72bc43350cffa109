/*
 * Builds `StoreError` values through named factories and turns them back into one-line messages.
 * Each factory picks a `Kind` and attaches one of: a path or reason text, a shared copy of an OS
 * or JSON cause, or one or two numbers. Several factories share a kind: both `format` overloads
 * give InvalidStore, and `lock_failed` and `lock_timed_out` both give LockFailed. So the kind
 * alone does not tell which factory made an error.
 */
#include "burrowkit/permissions/store_error.hpp"

#include <cerrno>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/permissions/json_reader.hpp"
#include "burrowkit/permissions/json_text.hpp"

namespace burrowkit::permissions {

// Returned by the owner-only checks when a store file or directory has any group or other mode bit
// (mask 077) set; EACCES carries a message naming that cause.
base::OsError accessible_by_others() {
  return base::OsError(EACCES, "permission store is accessible by group or other users");
}

StoreError StoreError::path_not_absolute(std::string path) {
  return StoreError(Kind::PathNotAbsolute, std::move(path));
}
// The cause is copied into a shared object, so copies of the error share one cause instead of each
// holding its own.
StoreError StoreError::read(const base::OsError& cause) {
  return StoreError(Kind::ReadFailure, std::make_shared<base::OsError>(cause));
}
StoreError StoreError::invalid_store(std::string reason) {
  return StoreError(Kind::InvalidStore, std::move(reason));
}
StoreError StoreError::format(const JsonError& cause) {
  return StoreError(Kind::InvalidStore, std::make_shared<JsonError>(cause));
}
StoreError StoreError::format(const JsonWriteError& cause) {
  return StoreError(Kind::InvalidStore, std::make_shared<JsonWriteError>(cause));
}
// The version goes into the first number slot, which `message` prints for this kind.
StoreError StoreError::unsupported_schema_version(std::uint32_t version) {
  return StoreError(Kind::UnsupportedSchemaVersion, {}, version);
}
StoreError StoreError::lock_poisoned() { return StoreError(Kind::LockPoisoned); }
StoreError StoreError::grant_does_not_match_request() {
  return StoreError(Kind::GrantDoesNotMatchRequest);
}
StoreError StoreError::grant_not_persistent() { return StoreError(Kind::GrantNotPersistent); }
StoreError StoreError::write(const base::OsError& cause) {
  return StoreError(Kind::WriteFailure, std::make_shared<base::OsError>(cause));
}
StoreError StoreError::invalid_grant_id() { return StoreError(Kind::InvalidGrantId); }
StoreError StoreError::grant_not_found() { return StoreError(Kind::GrantNotFound); }
StoreError StoreError::snapshot_expired() { return StoreError(Kind::SnapshotExpired); }
// Example: a request for 0 entries gives first 0 and second `kMaxPageSize`, printed as "page size
// 0; maximum is …".
StoreError StoreError::invalid_page_size(std::size_t requested, std::size_t maximum) {
  return StoreError(Kind::InvalidPageSize, {}, requested, maximum);
}
StoreError StoreError::invalid_cursor() { return StoreError(Kind::InvalidCursor); }
StoreError StoreError::lock_failed(const base::OsError& cause) {
  return StoreError(Kind::LockFailed, std::make_shared<base::OsError>(cause));
}

// Unlike `lock_failed`, this carries text rather than an OS cause: 250 ms gives "timed out after
// 250 ms".
StoreError StoreError::lock_timed_out(std::chrono::milliseconds timeout) {
  return StoreError(Kind::LockFailed, "timed out after " + std::to_string(timeout.count()) + " ms");
}

// Each kind picks its own fixed wording; kinds built with a cause or reason append `text()`, and
// PathNotAbsolute quotes the rejected path.
std::string StoreError::message() const {
  switch (kind_) {
    case Kind::PathNotAbsolute:
      return "permission store path must be absolute: " + base::quoted(text_);
    case Kind::ReadFailure:
      return "cannot read permission store: " + text();
    case Kind::InvalidStore:
      return "invalid permission store: " + text();
    case Kind::UnsupportedSchemaVersion:
      return "unsupported permission store schema version " + std::to_string(first_);
    case Kind::LockPoisoned:
      return "permission store lock is poisoned";
    case Kind::GrantDoesNotMatchRequest:
      return "permission grant does not match request";
    case Kind::GrantNotPersistent:
      return "only persistent grants may be written to the permission store";
    case Kind::WriteFailure:
      return "cannot write permission store: " + text();
    case Kind::InvalidGrantId:
      return "invalid grant id";
    case Kind::GrantNotFound:
      return "permission grant was not found";
    case Kind::SnapshotExpired:
      return "permission grant listing snapshot expired";
    case Kind::InvalidPageSize:
      return "invalid permission grant page size " + std::to_string(first_) + "; maximum is " +
             std::to_string(second_);
    case Kind::InvalidCursor:
      return "invalid permission grant listing cursor";
    case Kind::LockFailed:
      return "permission store lock failed: " + text();
  }
  // Reached only when `kind_` holds a value that none of the cases names.
  return {};
}

}  // namespace burrowkit::permissions
