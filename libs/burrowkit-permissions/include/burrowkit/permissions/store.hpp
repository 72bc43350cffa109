// The host-owned persistent grant store. It keeps nothing in memory besides its path:
// every operation reads the store file afresh, every change rewrites it whole under the
// lock file, and listings are cut into pages whose cursors are bound to a digest of the
// document they came from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/sha256.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/grant_id.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/permissions/store_error.hpp"
#include "burrowkit/permissions/store_system.hpp"

namespace burrowkit::permissions {

enum class RevokeOutcome { Revoked, NotFound };

// Where the next page starts: the snapshot digest of the listed document and the id of the
// last grant already returned.
class GrantPageCursor {
 public:
  GrantPageCursor(const base::Sha256Digest& snapshot, const GrantId& after)
      : snapshot_(snapshot), after_(after) {}

  // "v1.<snapshot>.<after>", each 64 hexadecimal digits of either case.
  static std::expected<GrantPageCursor, StoreError> from_token(std::string_view token);
  // The same form in lower case (132 characters).
  std::string to_token() const;

  const base::Sha256Digest& snapshot() const { return snapshot_; }
  const GrantId& after() const { return after_; }

  friend bool operator==(const GrantPageCursor&, const GrantPageCursor&) = default;

 private:
  base::Sha256Digest snapshot_;
  GrantId after_;
};

class GrantPageRequest {
 public:
  static constexpr std::size_t kMaxPageSize = 1000;

  // A page size from 1 to 1000; the cursor is absent for the first page.
  static std::expected<GrantPageRequest, StoreError> create(
      std::size_t page_size, std::optional<GrantPageCursor> cursor = std::nullopt);

  std::size_t page_size() const { return page_size_; }
  const std::optional<GrantPageCursor>& cursor() const { return cursor_; }

 private:
  GrantPageRequest(std::size_t page_size, std::optional<GrantPageCursor> cursor)
      : page_size_(page_size), cursor_(std::move(cursor)) {}

  std::size_t page_size_;
  std::optional<GrantPageCursor> cursor_;
};

// What a listing shows of one stored grant (no capabilities, no digests).
struct GrantSummary {
  GrantId id;
  std::string tool_id;
  std::string tool_version;
  std::string architecture;
  PlatformId platform;
  PermissionScope scope;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at;

  friend bool operator==(const GrantSummary&, const GrantSummary&) = default;
};

struct GrantPage {
  // Ascending id order, at most the page size.
  std::vector<GrantSummary> entries;
  // Present exactly when more grants follow in the same snapshot.
  std::optional<GrantPageCursor> next_cursor;
};

// Immutable after `open`; safe to share between threads (exclusion comes from the lock
// file, which serializes threads and processes alike).
class PermissionStore {
 public:
  // Refuses a relative path; reads and validates an existing file (without the lock) so
  // that a broken store is reported at once. A missing file is an empty store.
  static std::expected<PermissionStore, StoreError> open(std::string path);
  // The same, with the kernel services given (tests inject failures through them).
  static std::expected<PermissionStore, StoreError> open(std::string path,
                                                         std::shared_ptr<const StoreSystem> system);

  const std::string& path() const { return path_; }

  // The stored grant for exactly this request, when it is persistent, matches the request
  // and has not expired; none otherwise.
  std::expected<std::optional<PermissionGrant>, StoreError> get(
      const PermissionRequest& request) const;
  // Stores a persistent grant for its request, replacing one stored under the same id.
  std::expected<void, StoreError> put(const PermissionGrant& grant,
                                      const PermissionRequest& request) const;
  std::expected<RevokeOutcome, StoreError> revoke(const GrantId& id) const;
  // Leaves a store file with no grants (does nothing when there is no file).
  std::expected<void, StoreError> revoke_all() const;
  std::expected<GrantPage, StoreError> list_page(const GrantPageRequest& request) const;

 private:
  PermissionStore(std::string path, std::shared_ptr<const StoreSystem> system)
      : path_(std::move(path)), system_(std::move(system)) {}

  std::string path_;
  std::shared_ptr<const StoreSystem> system_;
};

// The path of every store `PermissionStore::open` has accepted in this process, in byte
// order. The host trusts what these files say, so a launch keeps them, their lock files
// and their temporary directories from its command; the list only grows, since a host may
// open a store again.
std::vector<std::string> opened_store_paths();

// How long a launch that makes a store's files waits for the store's lock, as long as it
// waits for its own setup lock: a holder that never lets go fails the launch instead of
// hanging it.
inline constexpr std::chrono::milliseconds kStoreCreationLockTimeout{15000};

// Creates the lock file, the temporary directory and, where the store file is missing, a
// store without grants (what `revoke_all` leaves). A launch that would otherwise keep a
// missing store from its command with a placeholder makes the real files instead, so that
// the host's own store calls keep working while the command runs.
std::expected<void, StoreError> create_store_files(
    const std::string& path, const StoreSystem& system = StoreSystem::real(),
    std::chrono::milliseconds lock_timeout = kStoreCreationLockTimeout);

}  // namespace burrowkit::permissions
