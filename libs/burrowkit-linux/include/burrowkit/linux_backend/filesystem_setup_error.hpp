// Failures of the filesystem view and of the host-side resources a launch sets up for
// it: deny-glob scans, the per-user setup lock and temporary mount targets, the
// lowering itself and the protected-path monitor. Variant names and texts are those of
// the backend's error catalog, so these values fold into it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/backend/contract_error.hpp"
#include "burrowkit/base/error.hpp"
#include "burrowkit/base/os_error.hpp"

namespace burrowkit::linux_backend {

// What a failed metadata query of the lowering was for.
enum class FilesystemMetadataOperation { Scope, Mask, WritableSymlinkAncestor, DescendantMount };
std::string_view to_string(FilesystemMetadataOperation operation);

// The cause inside FilesystemLoweringFailed.
class FilesystemLoweringError final : public base::Error {
 public:
  // Each factory below sets one kind, and only that kind fills its extra field: operation() for
  // Metadata, descriptor() for UnretainedMountDescriptor, symlink() for the two WritableSymlink
  // kinds; otherwise they keep their defaults (Scope, -1, empty).
  enum class Kind {
    Metadata,
    InvalidMountTarget,
    ReservedRuntimePath,
    GatewaySocketParentMissing,
    Canonicalize,
    DenyCanonicalBind,
    DenyDescriptorBind,
    OpenExecutableSnapshot,
    SourceContainsNul,
    OpenSource,
    UnretainedMountDescriptor,
    RootCannotBeMasked,
    WritableSymlink,
    WritableSymlinkMount,
    EmptyMaskSource,
  };

  // Out of line, unlike the plain kinds: it records which query failed as well as the errno, so
  // operation() tells Scope, Mask, WritableSymlinkAncestor and DescendantMount apart.
  static FilesystemLoweringError metadata(FilesystemMetadataOperation operation, int errnum);
  static FilesystemLoweringError invalid_mount_target() { return {Kind::InvalidMountTarget}; }
  static FilesystemLoweringError reserved_runtime_path() { return {Kind::ReservedRuntimePath}; }
  static FilesystemLoweringError gateway_socket_parent_missing() {
    return {Kind::GatewaySocketParentMissing};
  }
  // The errno goes into a shared OsError, so os_error() and source() both return it; kinds made
  // without an errnum leave both null.
  static FilesystemLoweringError canonicalize(int errnum) { return {Kind::Canonicalize, errnum}; }
  static FilesystemLoweringError open_executable_snapshot(int errnum) {
    return {Kind::OpenExecutableSnapshot, errnum};
  }
  // No errno: the failure is found in the path text, not by a system call.
  static FilesystemLoweringError source_contains_nul() { return {Kind::SourceContainsNul}; }
  static FilesystemLoweringError open_source(int errnum) { return {Kind::OpenSource, errnum}; }
  // Takes the number as remap_descriptor_arguments reports it, so text that was no 32-bit number
  // arrives here as -1.
  static FilesystemLoweringError unretained_mount_descriptor(std::int32_t descriptor);
  static FilesystemLoweringError root_cannot_be_masked() { return {Kind::RootCannotBeMasked}; }
  // `symlink` is the link the lowering met, read back through symlink().
  static FilesystemLoweringError writable_symlink(std::string symlink);
  static FilesystemLoweringError writable_symlink_mount(std::string symlink);
  static FilesystemLoweringError empty_mask_source(int errnum) {
    return {Kind::EmptyMaskSource, errnum};
  }

  Kind kind() const { return kind_; }
  FilesystemMetadataOperation operation() const { return operation_; }
  std::int32_t descriptor() const { return descriptor_; }
  const std::string& symlink() const { return symlink_; }
  // The operating-system error, where the variant has one.
  const base::OsError* os_error() const { return source_.get(); }

  std::string message() const override;
  // Hands out the same OsError as os_error(), as a base::Error; null for kinds without an errno.
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  // Private and not explicit, so only the factories make values and their braced returns such as
  // `{Kind::InvalidMountTarget}` convert through it.
  FilesystemLoweringError(Kind kind) : kind_(kind) {}
  FilesystemLoweringError(Kind kind, int errnum)
      : kind_(kind), source_(std::make_shared<const base::OsError>(errnum)) {}

  Kind kind_;
  FilesystemMetadataOperation operation_ = FilesystemMetadataOperation::Scope;
  // -1 unless the value came from unretained_mount_descriptor.
  std::int32_t descriptor_ = -1;
  std::string symlink_;
  // Shared, so copies of one error point at one OsError.
  std::shared_ptr<const base::OsError> source_;
};

// The setup failure a launch reports; lowering failures arrive wrapped by
// filesystem_lowering_failed with the path they concern, which keeps the lowering error as its
// source.
class FilesystemSetupError final : public base::Error {
 public:
  enum class Kind {
    Contract,
    UnsupportedCapability,
    FilesystemLoweringFailed,
    UnsafeGlobScan,
    GlobScanFailed,
    GlobMatchLimitExceeded,
    GlobScanEntryLimitExceeded,
    PolicyLoweringMismatch,
    SetupLockFailed,
    SetupLockTimeout,
    UnsafeSetupLock,
    SyntheticMountTargetFailed,
    SyntheticMountTargetChanged,
    ProtectedPathAppearedBeforeLaunch,
    ProtectedPathCreated,
    ProtectedPathChanged,
    ProtectedPathMonitorSetupFailed,
    ProtectedPathMonitorFailed,
    ProtectedPathMonitorPanicked,
  };

  static FilesystemSetupError contract(backend::BackendContractError error);
  static FilesystemSetupError unsupported_capability(backend::BackendCapability capability);
  // `source` is kept as the cause, so its kind, errno and link stay reachable through source().
  static FilesystemSetupError filesystem_lowering_failed(std::string path,
                                                         FilesystemLoweringError source);
  static FilesystemSetupError unsafe_glob_scan(std::string pattern, std::string search_root);
  // `path` is the entry the scan could not read, not the search root; `errnum` becomes the cause.
  static FilesystemSetupError glob_scan_failed(std::string pattern, std::string path, int errnum);
  static FilesystemSetupError glob_match_limit_exceeded(std::string pattern, std::size_t limit);
  static FilesystemSetupError glob_scan_entry_limit_exceeded(std::string pattern,
                                                             std::size_t limit);
  // The one expectation there is: a deny-glob match.
  static FilesystemSetupError policy_lowering_mismatch(std::string path);
  static FilesystemSetupError setup_lock_failed(std::string path, int errnum);
  // `timeout_ms` is the wait that ran out; acquire_in waits kSetupLockTimeout (15000 ms) unless
  // given another.
  static FilesystemSetupError setup_lock_timeout(std::string path, std::uint64_t timeout_ms);
  static FilesystemSetupError unsafe_setup_lock(std::string path);
  static FilesystemSetupError synthetic_mount_target_failed(std::string path, int errnum);
  static FilesystemSetupError synthetic_mount_target_changed(std::string path);
  static FilesystemSetupError protected_path_appeared_before_launch(std::string path);
  static FilesystemSetupError protected_path_created(std::string path);
  static FilesystemSetupError protected_path_changed(std::string path);
  static FilesystemSetupError protected_path_monitor_setup_failed(int errnum);
  // This overload carries an errno as cause; the one below carries only a text, so os_error_code()
  // has nothing to report for it.
  static FilesystemSetupError protected_path_monitor_failed(std::string path, int errnum);
  // A failure that is no system call's: the cause reads `reason`.
  static FilesystemSetupError protected_path_monitor_failed(std::string path,
                                                            std::string reason);
  // No path, pattern or cause: only the kind.
  static FilesystemSetupError protected_path_monitor_panicked();

  Kind kind() const { return kind_; }
  // The path (or search root, or pattern-less path) the variant names; empty if none.
  const std::string& path() const { return path_; }
  const std::string& pattern() const { return pattern_; }
  // Set only for the two limit kinds; 0 for every other one.
  std::size_t limit() const { return limit_; }
  // The operating-system error number of the cause, or 0.
  int os_error_code() const;

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  // Explicit and private: every value comes from a factory, which fills the fields its kind uses.
  explicit FilesystemSetupError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  std::string pattern_;
  std::size_t limit_ = 0;
  // Meaningful only for UnsupportedCapability; the default is a placeholder for the other kinds.
  backend::BackendCapability capability_ = backend::BackendCapability::CommandExecution;
  std::shared_ptr<const base::Error> source_;
};

// The variant's name for a kind, as the error catalog uses it.
std::string_view to_string(FilesystemSetupError::Kind kind);

}  // namespace burrowkit::linux_backend
