// The permission store file: its document, its indented text form, its strict reader and
// its atomic replacement, plus the names of the lock file and of the private directory of
// temporary files beside it. The
// store operations touch the file only through `read_document` and `write_document`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/json_reader.hpp"
#include "burrowkit/permissions/json_text.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/store_error.hpp"
#include "burrowkit/permissions/store_system.hpp"

namespace burrowkit::permissions {

// The only version this system reads or writes.
inline constexpr std::uint32_t kStoreSchemaVersion = 2;

// One persistent grant with the identity of the request it was issued for. Members in
// file order.
struct StoredGrant {
  std::string request_digest;
  std::string tool_id;
  std::string tool_version;
  std::string manifest_digest;
  std::string config_digest;
  PlatformId platform = PlatformId::Linux;
  std::string architecture;
  PermissionSet approved;
  PermissionScope scope = PermissionScope::Persistent;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;

  friend bool operator==(const StoredGrant&, const StoredGrant&) = default;
};

struct StoreDocument {
  std::uint32_t schema_version = kStoreSchemaVersion;
  // Keyed by the grant id's 64 lower-case hexadecimal digits (equal to the record's
  // request digest); byte order of the keys is ascending id order.
  std::map<std::string, StoredGrant> grants;

  friend bool operator==(const StoreDocument&, const StoreDocument&) = default;
};

// Canonical compact JSON, the input of the listing snapshot digest.
void write_json(CompactJsonWriter& writer, const StoredGrant& grant);
void write_json(CompactJsonWriter& writer, const StoreDocument& document);

// The exact text of the store file (indented, no line end after the last brace).
std::expected<std::string, JsonWriteError> format_store_document(const StoreDocument& document);
// Reads the text with the record rules alone (both record forms, unknown members skipped,
// duplicates refused); the version and the grant keys are checked by
// `validate_store_document`.
std::expected<StoreDocument, JsonError> parse_store_document(std::string_view text);
std::expected<void, StoreError> validate_store_document(const StoreDocument& document);

// The store path with the extension of its last component replaced by `extension` (or
// "." and `extension` appended when it has none).
std::string store_sibling_path(std::string_view store_path, std::string_view extension);
// "<store>.json.lock" in the sense of `store_sibling_path`.
std::string store_lock_path(std::string_view store_path);
// "<store>.json.tmp", the owner-only directory that holds the store's temporary files, so
// that no one who may write beside the store can open one. Neither the store's own name
// nor its lock's can be this name: the store's extension would have to be "json.tmp",
// which holds a dot.
std::string store_temporary_directory(std::string_view store_path);
// "<store>.json.tmp/<pid>.<counter>".
std::string store_temporary_path(std::string_view store_path, std::uint64_t pid,
                                 std::uint64_t counter);
// Makes the temporary directory (mode 0700) when it is missing. Fails when the name is
// taken by anything but a directory (a link included) or by a directory that others may
// enter. The caller holds the lock.
std::expected<void, base::OsError> create_temporary_directory(
    const std::string& store_path, const StoreSystem& system = StoreSystem::real());

// Fails with the status query's error, or with `accessible_by_others` when
// any group or other permission bit is set. Follows symbolic links.
std::expected<void, base::OsError> ensure_owner_only_permissions(
    const std::string& path, const StoreSystem& system = StoreSystem::real());

// The same rule for an open file, whatever path now leads to it.
std::expected<void, base::OsError> ensure_owner_only_descriptor(
    int fd, const StoreSystem& system = StoreSystem::real());

// Opens the file once, checks it owner-only on the descriptor, reads, parses and
// validates. Failing to open or query the file is a write failure; only failing to read
// its bytes is a read failure. The caller has found the file to exist.
std::expected<StoreDocument, StoreError> read_document(
    const std::string& path, const StoreSystem& system = StoreSystem::real());

// Replaces the store file atomically: a fresh owner-only file in the temporary directory
// (made when missing), flushed, then renamed over the store and both directories flushed.
// The caller holds the lock, so every temporary file of the store found in that directory,
// or beside the store where earlier versions wrote them, is a killed writer's leftover,
// and is removed first. On failure before the rename no temporary file remains and the
// store is unchanged.
std::expected<void, StoreError> write_document(const std::string& path,
                                               const StoreDocument& document,
                                               const StoreSystem& system = StoreSystem::real());

// Creates `directory` and its missing ancestors (mode 0777 less the umask).
std::expected<void, base::OsError> create_directories(const std::string& directory,
                                                      const StoreSystem& system);
// The directory part of an absolute path ("/" for "/x"); "." when it has none.
std::string parent_directory(std::string_view path);

}  // namespace burrowkit::permissions
