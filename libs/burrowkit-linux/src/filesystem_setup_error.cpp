/*
 * Builds the Linux backend's filesystem errors and formats their messages. Each factory on
 * FilesystemLoweringError and FilesystemSetupError creates an object with a Kind and fills only
 * the fields that kind's message reads: a path, glob pattern, limit, descriptor or symlink, plus
 * an optional shared cause in source_. message() switches on the kind to build the text and
 * appends the cause's own message where there is one. A lowering error wrapped by
 * filesystem_lowering_failed therefore gives a two-level message. The to_string functions map
 * metadata operations and setup kinds to fixed names.
 */
#include "burrowkit/linux_backend/filesystem_setup_error.hpp"

#include <utility>

#include "burrowkit/base/quote.hpp"

namespace burrowkit::linux_backend {
namespace {

// A cause that is a plain reason, not a system call's failure.
class ReasonError final : public base::Error {
 public:
  // Lets the string overload of protected_path_monitor_failed carry a cause that has no OS error
  // code. Because this is not an OsError, os_error_code() reports 0 for it.
  explicit ReasonError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The prefix passed in already ends in ": ". The cause's text is appended to it, and with a null
// cause the prefix comes back unchanged, trailing colon and space included.
std::string with_cause(std::string text, const std::shared_ptr<const base::Error>& cause) {
  if (cause) text += cause->message();
  return text;
}

}  // namespace

std::string_view to_string(FilesystemMetadataOperation operation) {
  switch (operation) {
    case FilesystemMetadataOperation::Scope: return "scope";
    case FilesystemMetadataOperation::Mask: return "mask";
    case FilesystemMetadataOperation::WritableSymlinkAncestor: return "writable symlink ancestor";
    case FilesystemMetadataOperation::DescendantMount: return "descendant mount";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer. It
  // falls back to the Scope wording.
  return "scope";
}

// The errnum goes to the constructor together with Kind::Metadata. message() reads operation_ to
// name what was inspected, so Mask gives "cannot inspect mask metadata: " followed by the cause
// text.
FilesystemLoweringError FilesystemLoweringError::metadata(FilesystemMetadataOperation operation,
                                                          int errnum) {
  FilesystemLoweringError error(Kind::Metadata, errnum);
  error.operation_ = operation;
  return error;
}

// Only the descriptor number is kept. message() prints it in decimal, so 7 gives "Bubblewrap mount
// descriptor 7 was not retained for launch".
FilesystemLoweringError FilesystemLoweringError::unretained_mount_descriptor(
    std::int32_t descriptor) {
  FilesystemLoweringError error(Kind::UnretainedMountDescriptor);
  error.descriptor_ = descriptor;
  return error;
}

// Fills symlink_, which message() quotes after the "protected path crosses" wording.
FilesystemLoweringError FilesystemLoweringError::writable_symlink(std::string symlink) {
  FilesystemLoweringError error(Kind::WritableSymlink);
  error.symlink_ = std::move(symlink);
  return error;
}

// Same field as writable_symlink. Only the kind differs, and it selects the "bind mount crosses"
// wording instead.
FilesystemLoweringError FilesystemLoweringError::writable_symlink_mount(std::string symlink) {
  FilesystemLoweringError error(Kind::WritableSymlinkMount);
  error.symlink_ = std::move(symlink);
  return error;
}

std::string FilesystemLoweringError::message() const {
  // Empty when there is no source, so a kind whose text ends in ": " then shows nothing after it.
  // Kinds with fixed text ignore this value.
  const std::string os = source_ ? source_->message() : std::string();
  switch (kind_) {
    case Kind::Metadata:
      return "cannot inspect " + std::string(to_string(operation_)) + " metadata: " + os;
    case Kind::InvalidMountTarget: return "mount target must be an absolute non-empty path";
    case Kind::ReservedRuntimePath:
      return "the Linux backend reserves /proc and its private runtime/state mounts";
    case Kind::GatewaySocketParentMissing: return "gateway socket has no parent directory";
    case Kind::Canonicalize: return "cannot canonicalize the mount source: " + os;
    case Kind::DenyCanonicalBind: return "deny access cannot be lowered as a canonical bind mount";
    case Kind::DenyDescriptorBind:
      return "deny access cannot be lowered as a descriptor bind mount";
    case Kind::OpenExecutableSnapshot:
      return "cannot open the immutable executable snapshot: " + os;
    case Kind::SourceContainsNul: return "mount source contains NUL";
    case Kind::OpenSource: return "cannot open the mount source: " + os;
    case Kind::UnretainedMountDescriptor:
      return "Bubblewrap mount descriptor " + std::to_string(descriptor_) +
             " was not retained for launch";
    case Kind::RootCannotBeMasked: return "the filesystem root cannot be masked";
    case Kind::WritableSymlink:
      return "protected path crosses writable symbolic link " + base::quoted(symlink_);
    case Kind::WritableSymlinkMount:
      return "bind mount crosses writable symbolic link " + base::quoted(symlink_);
    case Kind::EmptyMaskSource: return "cannot open the empty mask source: " + os;
  }
  // Returns an empty string for a kind value outside the enumerators.
  return {};
}

// Wraps the contract error in a shared_ptr to const, so every copy of this error points at the
// same unchangeable cause. message() puts it after "backend preflight failed: ".
FilesystemSetupError FilesystemSetupError::contract(backend::BackendContractError error) {
  FilesystemSetupError out(Kind::Contract);
  out.source_ = std::make_shared<const backend::BackendContractError>(std::move(error));
  return out;
}

FilesystemSetupError FilesystemSetupError::unsupported_capability(
    backend::BackendCapability capability) {
  FilesystemSetupError out(Kind::UnsupportedCapability);
  out.capability_ = capability;
  return out;
}

// Keeps the whole lowering error as the cause. The result reads "filesystem lowering failed for "
// plus the quoted path, then ": " and the lowering error's own message.
FilesystemSetupError FilesystemSetupError::filesystem_lowering_failed(
    std::string path, FilesystemLoweringError source) {
  FilesystemSetupError out(Kind::FilesystemLoweringFailed);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const FilesystemLoweringError>(std::move(source));
  return out;
}

// The search root goes into path_, which message() prints after "cannot be scanned safely from".
// There is no cause, so os_error_code() returns 0.
FilesystemSetupError FilesystemSetupError::unsafe_glob_scan(std::string pattern,
                                                           std::string search_root) {
  FilesystemSetupError out(Kind::UnsafeGlobScan);
  out.pattern_ = std::move(pattern);
  out.path_ = std::move(search_root);
  return out;
}

// The errnum is stored as an OsError cause, so os_error_code() returns it and message() appends
// its text after the quoted pattern and path.
FilesystemSetupError FilesystemSetupError::glob_scan_failed(std::string pattern, std::string path,
                                                           int errnum) {
  FilesystemSetupError out(Kind::GlobScanFailed);
  out.pattern_ = std::move(pattern);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const base::OsError>(errnum);
  return out;
}

// limit_ is printed as a count of matched paths. For example, pattern "*.key" and limit 64 give
// "deny-glob " plus the quoted pattern plus " matched more than 64 paths".
FilesystemSetupError FilesystemSetupError::glob_match_limit_exceeded(std::string pattern,
                                                                    std::size_t limit) {
  FilesystemSetupError out(Kind::GlobMatchLimitExceeded);
  out.pattern_ = std::move(pattern);
  out.limit_ = limit;
  return out;
}

// Shares limit_ with the match-limit kind, but the message reports scanned filesystem entries
// instead of matched paths.
FilesystemSetupError FilesystemSetupError::glob_scan_entry_limit_exceeded(std::string pattern,
                                                                         std::size_t limit) {
  FilesystemSetupError out(Kind::GlobScanEntryLimitExceeded);
  out.pattern_ = std::move(pattern);
  out.limit_ = limit;
  return out;
}

// message() adds a fixed note that a deny-glob match was expected at the quoted path.
FilesystemSetupError FilesystemSetupError::policy_lowering_mismatch(std::string path) {
  FilesystemSetupError out(Kind::PolicyLoweringMismatch);
  out.path_ = std::move(path);
  return out;
}

// Like the other errno factories, this keeps the code as an OsError cause behind the quoted lock
// path.
FilesystemSetupError FilesystemSetupError::setup_lock_failed(std::string path, int errnum) {
  FilesystemSetupError out(Kind::SetupLockFailed);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const base::OsError>(errnum);
  return out;
}

// The timeout is stored in limit_, the same field the glob limits use. For example, 5000 prints as
// "after 5000 ms".
FilesystemSetupError FilesystemSetupError::setup_lock_timeout(std::string path,
                                                             std::uint64_t timeout_ms) {
  FilesystemSetupError out(Kind::SetupLockTimeout);
  out.path_ = std::move(path);
  out.limit_ = timeout_ms;
  return out;
}

FilesystemSetupError FilesystemSetupError::unsafe_setup_lock(std::string path) {
  FilesystemSetupError out(Kind::UnsafeSetupLock);
  out.path_ = std::move(path);
  return out;
}

// Keeps the temporary mount target's path and the errno cause. The sibling factory below has no
// cause and reports a target that changed before cleanup.
FilesystemSetupError FilesystemSetupError::synthetic_mount_target_failed(std::string path,
                                                                        int errnum) {
  FilesystemSetupError out(Kind::SyntheticMountTargetFailed);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const base::OsError>(errnum);
  return out;
}

FilesystemSetupError FilesystemSetupError::synthetic_mount_target_changed(std::string path) {
  FilesystemSetupError out(Kind::SyntheticMountTargetChanged);
  out.path_ = std::move(path);
  return out;
}

// Each of these three protected-path factories records only the path. Their kinds select different
// fixed sentences, and none of them has a cause.
FilesystemSetupError FilesystemSetupError::protected_path_appeared_before_launch(
    std::string path) {
  FilesystemSetupError out(Kind::ProtectedPathAppearedBeforeLaunch);
  out.path_ = std::move(path);
  return out;
}

FilesystemSetupError FilesystemSetupError::protected_path_created(std::string path) {
  FilesystemSetupError out(Kind::ProtectedPathCreated);
  out.path_ = std::move(path);
  return out;
}

FilesystemSetupError FilesystemSetupError::protected_path_changed(std::string path) {
  FilesystemSetupError out(Kind::ProtectedPathChanged);
  out.path_ = std::move(path);
  return out;
}

// Has no path, so the message is the fixed prefix followed by the OS error's text.
FilesystemSetupError FilesystemSetupError::protected_path_monitor_setup_failed(int errnum) {
  FilesystemSetupError out(Kind::ProtectedPathMonitorSetupFailed);
  out.source_ = std::make_shared<const base::OsError>(errnum);
  return out;
}

FilesystemSetupError FilesystemSetupError::protected_path_monitor_failed(std::string path,
                                                                        int errnum) {
  FilesystemSetupError out(Kind::ProtectedPathMonitorFailed);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const base::OsError>(errnum);
  return out;
}

// Same kind as the errno overload, but the cause is a ReasonError. message() appends the reason
// text, and os_error_code() gives 0.
FilesystemSetupError FilesystemSetupError::protected_path_monitor_failed(std::string path,
                                                                        std::string reason) {
  FilesystemSetupError out(Kind::ProtectedPathMonitorFailed);
  out.path_ = std::move(path);
  out.source_ = std::make_shared<const ReasonError>(std::move(reason));
  return out;
}

// Carries no fields; its message is fixed.
FilesystemSetupError FilesystemSetupError::protected_path_monitor_panicked() {
  return FilesystemSetupError(Kind::ProtectedPathMonitorPanicked);
}

int FilesystemSetupError::os_error_code() const {
  // dynamic_cast yields null for an empty source_ and for any cause that is not an OsError. A
  // result of 0 means no OS code is available.
  if (const auto* os = dynamic_cast<const base::OsError*>(source_.get())) return os->code();
  return 0;
}

std::string FilesystemSetupError::message() const {
  // Every path and pattern in the messages below goes through base::quoted before it is joined to
  // the text.
  const auto q = [](const std::string& text) { return base::quoted(text); };
  switch (kind_) {
    case Kind::Contract: return with_cause("backend preflight failed: ", source_);
    case Kind::UnsupportedCapability:
      // backend::phrase supplies the wording for the capability that could not be enforced.
      return "Linux backend cannot safely enforce " + std::string(backend::phrase(capability_));
    case Kind::FilesystemLoweringFailed:
      return with_cause("filesystem lowering failed for " + q(path_) + ": ", source_);
    case Kind::UnsafeGlobScan:
      return "deny-glob " + q(pattern_) + " cannot be scanned safely from " + q(path_);
    case Kind::GlobScanFailed:
      return with_cause("failed to expand deny-glob " + q(pattern_) + " at " + q(path_) + ": ",
                        source_);
    case Kind::GlobMatchLimitExceeded:
      return "deny-glob " + q(pattern_) + " matched more than " + std::to_string(limit_) +
             " paths";
    case Kind::GlobScanEntryLimitExceeded:
      return "deny-glob " + q(pattern_) + " scanned more than " + std::to_string(limit_) +
             " filesystem entries";
    case Kind::PolicyLoweringMismatch:
      return "policy lowering mismatch for " + q(path_) + ": expected deny-glob match";
    case Kind::SetupLockFailed:
      return with_cause("failed to acquire Linux sandbox setup lock " + q(path_) + ": ", source_);
    case Kind::SetupLockTimeout:
      return "timed out acquiring Linux sandbox setup lock " + q(path_) + " after " +
             std::to_string(limit_) + " ms";
    case Kind::UnsafeSetupLock: return "Linux sandbox setup lock is unsafe: " + q(path_);
    case Kind::SyntheticMountTargetFailed:
      return with_cause("temporary Bubblewrap mount target failed at " + q(path_) + ": ", source_);
    case Kind::SyntheticMountTargetChanged:
      return "temporary Bubblewrap mount target changed before cleanup: " + q(path_);
    case Kind::ProtectedPathAppearedBeforeLaunch:
      return "protected path appeared before Linux sandbox launch: " + q(path_);
    case Kind::ProtectedPathCreated: return "sandboxed command created protected path " + q(path_);
    case Kind::ProtectedPathChanged: return "protected directory changed before removal: " + q(path_);
    case Kind::ProtectedPathMonitorSetupFailed:
      return with_cause("failed to start protected-path monitor: ", source_);
    case Kind::ProtectedPathMonitorFailed:
      return with_cause("protected-path monitor failed at " + q(path_) + ": ", source_);
    case Kind::ProtectedPathMonitorPanicked: return "protected-path monitor thread panicked";
  }
  // Returns an empty string for a kind value outside the enumerators.
  return {};
}

// Returns each enumerator's own spelling, unlike message(), which gives the sentences above.
std::string_view to_string(FilesystemSetupError::Kind kind) {
  using K = FilesystemSetupError::Kind;
  switch (kind) {
    case K::Contract: return "Contract";
    case K::UnsupportedCapability: return "UnsupportedCapability";
    case K::FilesystemLoweringFailed: return "FilesystemLoweringFailed";
    case K::UnsafeGlobScan: return "UnsafeGlobScan";
    case K::GlobScanFailed: return "GlobScanFailed";
    case K::GlobMatchLimitExceeded: return "GlobMatchLimitExceeded";
    case K::GlobScanEntryLimitExceeded: return "GlobScanEntryLimitExceeded";
    case K::PolicyLoweringMismatch: return "PolicyLoweringMismatch";
    case K::SetupLockFailed: return "SetupLockFailed";
    case K::SetupLockTimeout: return "SetupLockTimeout";
    case K::UnsafeSetupLock: return "UnsafeSetupLock";
    case K::SyntheticMountTargetFailed: return "SyntheticMountTargetFailed";
    case K::SyntheticMountTargetChanged: return "SyntheticMountTargetChanged";
    case K::ProtectedPathAppearedBeforeLaunch: return "ProtectedPathAppearedBeforeLaunch";
    case K::ProtectedPathCreated: return "ProtectedPathCreated";
    case K::ProtectedPathChanged: return "ProtectedPathChanged";
    case K::ProtectedPathMonitorSetupFailed: return "ProtectedPathMonitorSetupFailed";
    case K::ProtectedPathMonitorFailed: return "ProtectedPathMonitorFailed";
    case K::ProtectedPathMonitorPanicked: return "ProtectedPathMonitorPanicked";
  }
  // Reached only for a value outside the enumerators; it falls back to the first kind's name.
  return "Contract";
}

}  // namespace burrowkit::linux_backend
