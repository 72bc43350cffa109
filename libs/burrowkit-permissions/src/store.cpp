#include "burrowkit/permissions/store.hpp"

#include <cerrno>

#include "burrowkit/base/shared_string_set.hpp"
#include "burrowkit/permissions/file_lock.hpp"
#include "burrowkit/permissions/json_text.hpp"
#include "burrowkit/permissions/store_file.hpp"

namespace burrowkit::permissions {

namespace {

// Only a missing file means "no store". Any other failure (a directory we may not search,
// a loop of symbolic links, an I/O error) is reported, as a failure to use the store's
// files: treating it as absent would let `put` replace a store it could not see with a
// one-grant document, and let `revoke_all` claim success on it.
std::expected<bool, StoreError> store_exists(const std::string& path, const StoreSystem& system) {
  struct ::stat status {};
  int rc = system.stat(path.c_str(), &status);
  if (rc == 0) return true;
  if (rc == -ENOENT) return false;
  return std::unexpected(StoreError::write(base::OsError(-rc)));
}

// Reads under the lock and releases it at once. A missing store is the empty document and
// takes no lock.
std::expected<StoreDocument, StoreError> read_snapshot(const std::string& path,
                                                       const StoreSystem& system) {
  auto exists = store_exists(path, system);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return StoreDocument{};
  auto lock = acquire_file_lock(path, system);
  if (!lock) return std::unexpected(lock.error());
  return read_document(path, system);
}

// Hands the compact JSON to the hash in large pieces: the writer emits one small piece per
// token, and hashing each separately costs more than the hashing itself.
class ChunkedDigestSink final : public JsonSink {
 public:
  explicit ChunkedDigestSink(DigestWriter& target) : target_(target) { buffer_.reserve(kChunk); }
  void write(std::string_view bytes) override {
    buffer_.append(bytes);
    if (buffer_.size() >= kChunk) flush();
  }
  void flush() {
    target_.write(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  DigestWriter& target_;
  std::string buffer_;
};

// The canonical digest of the document (the same bytes and the same failure marker as
// `canonical_digest`), which binds listing cursors to the grants they were cut from.
base::Sha256Digest snapshot_digest(const StoreDocument& document) {
  DigestWriter digest;
  ChunkedDigestSink sink(digest);
  CompactJsonWriter writer(sink);
  write_json(writer, document);
  sink.flush();
  return finish_canonical_digest(digest, writer);
}

base::SharedStringSet& opened_stores() {
  static base::SharedStringSet stores;
  return stores;
}

std::optional<base::Sha256Digest> parse_digest(std::string_view hex) {
  auto id = GrantId::from_hex(hex);
  if (!id) return std::nullopt;
  return id->bytes();
}

}  // namespace

std::expected<GrantPageCursor, StoreError> GrantPageCursor::from_token(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(StoreError::invalid_cursor());
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(StoreError::invalid_cursor());
  }
  if (token.substr(0, first) != "v1") return std::unexpected(StoreError::invalid_cursor());
  auto snapshot = parse_digest(token.substr(first + 1, second - first - 1));
  auto after = parse_digest(token.substr(second + 1));
  if (!snapshot || !after) return std::unexpected(StoreError::invalid_cursor());
  return GrantPageCursor(*snapshot, GrantId(*after));
}

std::string GrantPageCursor::to_token() const {
  return "v1." + base::to_hex(snapshot_) + "." + after_.to_hex();
}

std::expected<GrantPageRequest, StoreError> GrantPageRequest::create(
    std::size_t page_size, std::optional<GrantPageCursor> cursor) {
  if (page_size == 0 || page_size > kMaxPageSize) {
    return std::unexpected(StoreError::invalid_page_size(page_size, kMaxPageSize));
  }
  return GrantPageRequest(page_size, std::move(cursor));
}

std::expected<PermissionStore, StoreError> PermissionStore::open(std::string path) {
  // The real kernel interface lives for the whole process; share it without owning it.
  std::shared_ptr<const StoreSystem> system(&StoreSystem::real(), [](const StoreSystem*) {});
  return open(std::move(path), std::move(system));
}

std::expected<PermissionStore, StoreError> PermissionStore::open(
    std::string path, std::shared_ptr<const StoreSystem> system) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(StoreError::path_not_absolute(std::move(path)));
  }
  // The kernel stops reading a path at its first NUL, so such a store would live in a
  // different file than the one named; refuse it as the kernel would any bad name.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::write(base::OsError(EINVAL)));
  }
  if (!system) system.reset(&StoreSystem::real(), [](const StoreSystem*) {});
  auto exists = store_exists(path, *system);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    if (auto document = read_document(path, *system); !document) {
      return std::unexpected(document.error());
    }
  }
  opened_stores().insert(path);
  return PermissionStore(std::move(path), std::move(system));
}

std::expected<std::optional<PermissionGrant>, StoreError> PermissionStore::get(
    const PermissionRequest& request) const {
  auto document = read_snapshot(path_, *system_);
  if (!document) return std::unexpected(document.error());

  const std::string digest = request.digest();
  auto found = document->grants.find(digest);
  if (found == document->grants.end()) return std::nullopt;
  const StoredGrant& stored = found->second;
  // The key alone is not trusted: the record must describe this very request.
  if (stored.request_digest != digest || stored.tool_id != request.tool_id() ||
      stored.tool_version != request.tool_version() ||
      stored.manifest_digest != request.manifest_digest() ||
      stored.config_digest != request.config_digest() || stored.platform != request.platform() ||
      stored.architecture != request.architecture() ||
      stored.scope != PermissionScope::Persistent) {
    return std::nullopt;
  }
  PermissionGrant grant{stored.request_digest, stored.approved, stored.scope, stored.expires_at,
                        stored.issued_at};
  if (!grant.matches(request)) return std::nullopt;
  if (grant.expires_at && system_->now_unix_seconds() >= *grant.expires_at) return std::nullopt;
  return grant;
}

std::expected<void, StoreError> PermissionStore::put(const PermissionGrant& grant,
                                                     const PermissionRequest& request) const {
  if (!grant.matches(request)) {
    return std::unexpected(StoreError::grant_does_not_match_request());
  }
  if (grant.scope != PermissionScope::Persistent) {
    return std::unexpected(StoreError::grant_not_persistent());
  }
  // The lock comes before the existence check, so that two first puts cannot both start
  // from an empty document.
  auto lock = acquire_file_lock(path_, *system_);
  if (!lock) return std::unexpected(lock.error());
  auto exists = store_exists(path_, *system_);
  if (!exists) return std::unexpected(exists.error());
  StoreDocument document;
  if (*exists) {
    auto read = read_document(path_, *system_);
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
  }
  StoredGrant stored{
      grant.request_digest,      request.tool_id(),       request.tool_version(),
      request.manifest_digest(), request.config_digest(), request.platform(),
      request.architecture(),    grant.approved,          PermissionScope::Persistent,
      grant.expires_at,          grant.issued_at};
  document.grants.insert_or_assign(request.digest(), std::move(stored));
  return write_document(path_, document, *system_);
}

std::expected<RevokeOutcome, StoreError> PermissionStore::revoke(const GrantId& id) const {
  auto exists = store_exists(path_, *system_);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return RevokeOutcome::NotFound;
  auto lock = acquire_file_lock(path_, *system_);
  if (!lock) return std::unexpected(lock.error());
  auto document = read_document(path_, *system_);
  if (!document) return std::unexpected(document.error());
  if (document->grants.erase(id.to_hex()) == 0) return RevokeOutcome::NotFound;
  if (auto written = write_document(path_, *document, *system_); !written) {
    return std::unexpected(written.error());
  }
  return RevokeOutcome::Revoked;
}

std::expected<void, StoreError> PermissionStore::revoke_all() const {
  auto exists = store_exists(path_, *system_);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto lock = acquire_file_lock(path_, *system_);
  if (!lock) return std::unexpected(lock.error());
  // A store that does not read or validate is left for the host to repair.
  auto document = read_document(path_, *system_);
  if (!document) return std::unexpected(document.error());
  StoreDocument emptied;
  emptied.schema_version = document->schema_version;
  return write_document(path_, emptied, *system_);
}

std::expected<GrantPage, StoreError> PermissionStore::list_page(
    const GrantPageRequest& request) const {
  auto document = read_snapshot(path_, *system_);
  if (!document) return std::unexpected(document.error());

  const base::Sha256Digest snapshot = snapshot_digest(*document);
  const auto& cursor = request.cursor();
  if (cursor && cursor->snapshot() != snapshot) {
    return std::unexpected(StoreError::snapshot_expired());
  }

  GrantPage page;
  page.entries.reserve(request.page_size());
  // Keys are validated lower-case hex, so their byte order is the order of the raw ids
  // and the walk can start right after the cursor's id.
  auto it =
      cursor ? document->grants.upper_bound(cursor->after().to_hex()) : document->grants.begin();
  for (; it != document->grants.end(); ++it) {
    auto id = GrantId::from_hex(it->first);
    if (!id) return std::unexpected(StoreError::invalid_grant_id());
    if (page.entries.size() == request.page_size()) {
      page.next_cursor.emplace(snapshot, page.entries.back().id);
      break;
    }
    const StoredGrant& grant = it->second;
    page.entries.push_back(GrantSummary{*id, grant.tool_id, grant.tool_version, grant.architecture,
                                        grant.platform, grant.scope, grant.expires_at,
                                        grant.issued_at});
  }
  return page;
}

std::vector<std::string> opened_store_paths() { return opened_stores().snapshot(); }

std::expected<void, StoreError> create_store_files(const std::string& path,
                                                   const StoreSystem& system,
                                                   std::chrono::milliseconds lock_timeout) {
  auto lock = acquire_file_lock(path, system, lock_timeout);
  if (!lock) return std::unexpected(lock.error());
  auto exists = store_exists(path, system);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return write_document(path, StoreDocument{}, system);
  // A store written by an earlier version has no temporary directory yet.
  if (auto created = create_temporary_directory(path, system); !created) {
    return std::unexpected(StoreError::write(created.error()));
  }
  return {};
}

}  // namespace burrowkit::permissions
