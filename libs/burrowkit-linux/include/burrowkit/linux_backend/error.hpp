// The one error of every Linux backend operation, `LinuxBackendError`, and the small
// errors and enumerations whose texts appear inside its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/base/error.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/channel/helper_failure.hpp"
#include "burrowkit/channel/setup_frame.hpp"
#include "burrowkit/channel/status_frame.hpp"
#include "burrowkit/linux_backend/bwrap_flags.hpp"

namespace burrowkit::backend {
class BackendContractError;
}
namespace burrowkit::command {
class CommandError;
}

namespace burrowkit::linux_backend {

using channel::NetworkGatewayTransportError;

enum class LinuxNamespace { User, Pid, Ipc, Network };
// "user", "PID", "IPC", "network".
std::string_view to_text(LinuxNamespace ns);
// "--unshare-user", ...
std::string_view option_text(LinuxNamespace ns);
std::string_view advice(LinuxNamespace ns);
// The probe's stage: "user namespace", "PID namespace", ...
std::string_view probe_stage(LinuxNamespace ns);

enum class LinuxExecutable { Bubblewrap, HardeningHelper };
std::string_view to_text(LinuxExecutable executable);

enum class ExecutableSnapshotOperation {
  Create,
  CloneSource,
  RewindSource,
  Copy,
  Permissions,
  Seal,
  OpenSnapshot,
};
std::string_view to_text(ExecutableSnapshotOperation operation);

enum class PolicyLoweringExpectation { DenyGlobMatch };
std::string_view to_text(PolicyLoweringExpectation expectation);

enum class FilesystemMetadataOperation { Scope, Mask, WritableSymlinkAncestor, DescendantMount };
std::string_view to_text(FilesystemMetadataOperation operation);

// Why a filesystem rule could not be lowered to a mount.
class FilesystemLoweringError final : public base::Error {
 public:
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
    HostDirectoryWritable,
    HostFileUnavailable,
    // What the launch checked was replaced before its mount could be made.
    ChangedDuringSetup,
    SandboxMount,
    // The host could not get into the sandbox to make its mounts.
    SandboxEntry,
  };

  // For the kinds without fields.
  explicit FilesystemLoweringError(Kind kind) : kind_(kind) {}
  static FilesystemLoweringError metadata(FilesystemMetadataOperation operation,
                                          base::OsError source);
  static FilesystemLoweringError canonicalize(base::OsError source);
  static FilesystemLoweringError open_executable_snapshot(base::OsError source);
  static FilesystemLoweringError open_source(base::OsError source);
  static FilesystemLoweringError unretained_mount_descriptor(std::int32_t descriptor);
  static FilesystemLoweringError writable_symlink(std::string symlink);
  static FilesystemLoweringError writable_symlink_mount(std::string symlink);
  static FilesystemLoweringError empty_mask_source(base::OsError source);
  // A writable area inside `directory`, a directory of the host's own code.
  static FilesystemLoweringError host_directory_writable(std::string directory);
  // The host could not make a file it keeps from the command (its owner's error).
  static FilesystemLoweringError host_file_unavailable(base::ErrorPtr source);
  // A mount made from inside the sandbox's namespace failed.
  static FilesystemLoweringError sandbox_mount(base::OsError source);
  // `stage` as it reads after "cannot ".
  static FilesystemLoweringError sandbox_entry(std::string stage, base::OsError source);

  Kind kind() const { return kind_; }
  FilesystemMetadataOperation operation() const { return operation_; }
  std::int32_t descriptor() const { return descriptor_; }
  const std::string& symlink() const { return symlink_; }
  const std::string& host_directory() const { return host_directory_; }
  const std::string& stage() const { return stage_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  Kind kind_;
  FilesystemMetadataOperation operation_ = FilesystemMetadataOperation::Scope;
  std::int32_t descriptor_ = -1;
  std::string symlink_;
  std::string host_directory_;
  std::string stage_;
  std::shared_ptr<const base::Error> source_;
};

class NetworkLoweringError final : public base::Error {
 public:
  enum class Kind { MissingGatewayMount, UnexpectedGatewayMount };
  explicit NetworkLoweringError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

class NetworkCombinationError final : public base::Error {
 public:
  enum class Kind { ProxyRequiresUnixSocketIsolation };
  explicit NetworkCombinationError(Kind kind = Kind::ProxyRequiresUnixSocketIsolation)
      : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

class LinuxBackendError final : public base::Error {
 public:
  enum class Kind {
    // Preparation and launch checks.
    Contract,
    UnsupportedSeccompArchitecture,
    UnsupportedCapability,
    HardeningHelperPathCollision,
    // Discovery, pinning and the resource directory.
    BubblewrapUnavailable,
    BubblewrapOpenFailed,
    BubblewrapMetadataFailed,
    BubblewrapIdentityFailed,
    BubblewrapCanonicalizeFailed,
    BubblewrapDigestUnavailable,
    BubblewrapDigestReadFailed,
    BubblewrapDigestMismatch,
    BubblewrapChanged,
    BubblewrapHashFailed,
    ExecutableSnapshotFailed,
    ExecutableDigestMismatch,
    HardeningHelperUnavailable,
    ResourceDirectoryUnavailable,
    ResourceDirectoryCanonicalizeFailed,
    // Probes.
    BubblewrapIncompatible,
    BubblewrapProbeFailed,
    BubblewrapProbeTimedOut,
    BubblewrapProbeOutputLimitExceeded,
    BubblewrapProbePipeMissing,
    NamespaceUnavailable,
    CapabilityDropUnavailable,
    NestedUserNamespaceIsolationUnavailable,
    ProcMountUnavailable,
    // Filesystem and network lowering.
    FilesystemLoweringFailed,
    NetworkLoweringFailed,
    UnsupportedNetworkCombination,
    UnsafeGlobScan,
    GlobScanFailed,
    GlobMatchLimitExceeded,
    GlobScanEntryLimitExceeded,
    PolicyLoweringMismatch,
    // Network gateway.
    NetworkGatewayInitialization,
    NetworkBridgeTokenGeneration,
    NetworkGatewaySetup,
    NetworkGatewayRuntimeFailed,
    // Setup lock and temporary mount targets.
    SetupLockFailed,
    SetupLockTimeout,
    UnsafeSetupLock,
    SyntheticMountTargetFailed,
    SyntheticMountTargetChanged,
    // Protected paths.
    ProtectedPathAppearedBeforeLaunch,
    ProtectedPathCreated,
    ProtectedPathChanged,
    ProtectedPathMonitorSetupFailed,
    ProtectedPathMonitorFailed,
    ProtectedPathMonitorPanicked,
    // Launch and helper handshake.
    LocalIpcFrame,
    EnvironmentPreparationFailed,
    ProcessSpawnFailed,
    ProcessDescriptorMappingCollision,
    ProcessDescriptorRangeExhausted,
    SetupHandshakeFailed,
    HostFilesCoverFailed,
    // Timeout.
    TimeoutWatchdogSetupFailed,
    TimeoutPidOutOfRange,
    TimeoutWatchdogFailed,
    TimeoutWatchdogPanicked,
    ProcessTimedOut,
    // Command status, waiting and teardown.
    CommandStatusFailed,
    HardeningHelperRuntimeFailed,
    ProcessWaitFailed,
    BoundaryTerminationUnconfirmed,
    BoundaryOwnedByRecovery,
    BubblewrapStatusUnknown,
    // Finding the running sandbox, and the kernel a view's steps need.
    SandboxProcessNotFound,
    KernelFeaturesUnavailable,
    // The view's watch while the command runs.
    ViewMountDetached,
    ViewWatchFailed,
    // The process calls every sandbox needs, and a Bubblewrap that cannot run at all.
    ProcessCallsUnavailable,
    BubblewrapCannotRun,
    TimeoutsUnavailable,
    ViewWatchUnavailable,
  };

  // For the variants without fields: BubblewrapUnavailable, HardeningHelperUnavailable,
  // ResourceDirectoryUnavailable, ProtectedPathMonitorPanicked,
  // ProcessDescriptorMappingCollision, ProcessDescriptorRangeExhausted,
  // TimeoutWatchdogPanicked, ProcessTimedOut, BoundaryTerminationUnconfirmed,
  // BoundaryOwnedByRecovery, BubblewrapStatusUnknown.
  explicit LinuxBackendError(Kind kind) : kind_(kind) {}

  static LinuxBackendError contract(backend::BackendContractError source);
  static LinuxBackendError unsupported_seccomp_architecture(std::string architecture);
  static LinuxBackendError unsupported_capability(backend::BackendCapability capability);
  static LinuxBackendError hardening_helper_path_collision(std::string path);

  static LinuxBackendError bubblewrap_open_failed(std::string path, base::OsError source);
  static LinuxBackendError bubblewrap_metadata_failed(std::string path, base::OsError source);
  static LinuxBackendError bubblewrap_identity_failed(std::string path, base::OsError source);
  static LinuxBackendError bubblewrap_canonicalize_failed(std::string path, base::OsError source);
  static LinuxBackendError bubblewrap_digest_unavailable(std::string path);
  static LinuxBackendError bubblewrap_digest_read_failed(std::string path, std::string manifest,
                                                         base::OsError source);
  static LinuxBackendError bubblewrap_digest_mismatch(std::string path, std::string expected,
                                                      std::string actual);
  static LinuxBackendError bubblewrap_changed(std::string path);
  static LinuxBackendError bubblewrap_hash_failed(std::string path, base::OsError source);
  static LinuxBackendError executable_snapshot_failed(LinuxExecutable executable,
                                                      ExecutableSnapshotOperation operation,
                                                      base::OsError source);
  // A resource-directory executable whose sealed copy is not the file this build staged.
  static LinuxBackendError executable_digest_mismatch(LinuxExecutable executable, std::string path,
                                                      std::string expected, std::string actual);
  static LinuxBackendError resource_directory_canonicalize_failed(std::string path,
                                                                  base::OsError source);

  static LinuxBackendError bubblewrap_incompatible(std::vector<BubblewrapFlag> missing);
  static LinuxBackendError bubblewrap_probe_failed(std::string stage, base::OsError source);
  static LinuxBackendError bubblewrap_probe_timed_out(std::string stage);
  static LinuxBackendError bubblewrap_probe_output_limit_exceeded(std::string stage,
                                                                  std::uint64_t limit);
  static LinuxBackendError bubblewrap_probe_pipe_missing(std::string stage, std::string stream);
  static LinuxBackendError namespace_unavailable(LinuxNamespace ns, std::string message);
  static LinuxBackendError capability_drop_unavailable(std::string message);
  static LinuxBackendError nested_user_namespace_isolation_unavailable(std::string message);
  static LinuxBackendError proc_mount_unavailable(std::string message);

  static LinuxBackendError filesystem_lowering_failed(std::string path,
                                                      FilesystemLoweringError source);
  static LinuxBackendError network_lowering_failed(NetworkLoweringError source);
  static LinuxBackendError unsupported_network_combination(NetworkCombinationError source);
  static LinuxBackendError unsafe_glob_scan(std::string pattern, std::string search_root);
  static LinuxBackendError glob_scan_failed(std::string pattern, std::string path,
                                            base::OsError source);
  static LinuxBackendError glob_match_limit_exceeded(std::string pattern, std::uint64_t limit);
  static LinuxBackendError glob_scan_entry_limit_exceeded(std::string pattern, std::uint64_t limit);
  static LinuxBackendError policy_lowering_mismatch(std::string path,
                                                    PolicyLoweringExpectation expected);

  // The gateway's own errors, passed on whole.
  static LinuxBackendError network_gateway_initialization(base::ErrorPtr source);
  static LinuxBackendError network_bridge_token_generation(base::ErrorPtr source);
  static LinuxBackendError network_gateway_setup(base::ErrorPtr source);
  static LinuxBackendError network_gateway_runtime_failed(base::ErrorPtr source);

  static LinuxBackendError setup_lock_failed(std::string path, base::OsError source);
  static LinuxBackendError setup_lock_timeout(std::string path, unsigned __int128 timeout_ms);
  static LinuxBackendError unsafe_setup_lock(std::string path);
  static LinuxBackendError synthetic_mount_target_failed(std::string path, base::OsError source);
  static LinuxBackendError synthetic_mount_target_changed(std::string path);

  static LinuxBackendError protected_path_appeared_before_launch(std::string path);
  static LinuxBackendError protected_path_created(std::string path);
  static LinuxBackendError protected_path_changed(std::string path);
  static LinuxBackendError protected_path_monitor_setup_failed(base::OsError source);
  static LinuxBackendError protected_path_monitor_failed(std::string path, base::OsError source);
  // A failure that is no system call's (a malformed path, no free removal name).
  static LinuxBackendError protected_path_monitor_failed(std::string path, base::ErrorPtr source);

  static LinuxBackendError local_ipc_frame(channel::LocalIpcFrameError source);
  static LinuxBackendError environment_preparation_failed(command::CommandError source);
  static LinuxBackendError process_spawn_failed(base::OsError source);
  static LinuxBackendError setup_handshake_failed(channel::SetupHandshakeError source,
                                                  std::string diagnostic);

  // A root host could not take a step that covers its own files in the view (host_nodes.hpp).
  static LinuxBackendError host_files_cover_failed(std::string stage, base::OsError source);
  static LinuxBackendError timeout_watchdog_setup_failed(base::OsError source);
  static LinuxBackendError timeout_pid_out_of_range(std::uint32_t pid);
  static LinuxBackendError timeout_watchdog_failed(base::OsError source);

  static LinuxBackendError command_status_failed(channel::StatusFrameError source);
  static LinuxBackendError hardening_helper_runtime_failed(
      channel::LinuxHelperRuntimeFailure failure);
  static LinuxBackendError process_wait_failed(base::OsError source);

  // The sandbox's first process, or its mount namespace, could not be found for sure:
  // `stage` says what failed, after "cannot ", with the system error where one was given.
  static LinuxBackendError sandbox_process_not_found(std::string stage);
  static LinuxBackendError sandbox_process_not_found(std::string stage, base::OsError source);
  // The system calls a view's steps need that the host does not offer (kernel_features.hpp).
  static LinuxBackendError kernel_features_unavailable(std::string missing);
  // A mount of the view is gone (the host replaced or removed what it covered), so the
  // sandbox was ended; `path` as the view names it (view_watch.hpp).
  static LinuxBackendError view_mount_detached(std::string path);
  // The view's watch could not look at `path` (a guarded path, or the mount table), so the
  // sandbox was ended.
  static LinuxBackendError view_watch_failed(std::string path, base::OsError source);
  // The calls every process of the backend is started and awaited with that the host does
  // not offer (kernel_features.hpp).
  static LinuxBackendError process_calls_unavailable(std::string missing);
  // Bubblewrap stopped before it could print its help, with what it said on standard error.
  static LinuxBackendError bubblewrap_cannot_run(std::string message);
  // A timed command on a host without the call the timeouts need (kernel_features.hpp).
  static LinuxBackendError timeouts_unavailable(std::string missing);
  // A view whose covered names this host cannot watch: a call its filter refuses or its
  // kernel lacks, or a limit of its watches reached, as `missing` names it.
  static LinuxBackendError view_watch_unavailable(std::string missing);

  Kind kind() const { return kind_; }
  // The texts of the variant that has them, else empty.
  const std::string& path() const { return path_; }
  const std::string& manifest() const { return manifest_; }
  const std::string& expected() const { return text_a_; }  // digest mismatches
  const std::string& actual() const { return text_b_; }    // digest mismatches
  const std::string& stage() const { return stage_; }
  const std::string& detail() const { return text_a_; }  // the probe's or diagnostic text
  const std::string& pattern() const { return text_a_; }
  std::uint64_t limit() const { return limit_; }
  unsigned __int128 timeout_ms() const { return timeout_ms_; }
  std::uint32_t pid() const { return pid_; }
  LinuxNamespace linux_namespace() const { return namespace_; }
  LinuxExecutable executable() const { return executable_; }
  ExecutableSnapshotOperation snapshot_operation() const { return snapshot_operation_; }
  backend::BackendCapability capability() const { return capability_; }
  const std::vector<BubblewrapFlag>& missing() const { return missing_; }
  const std::optional<channel::LinuxHelperRuntimeFailure>& failure() const { return failure_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }
  // The variant's name, e.g. "BubblewrapChanged".
  std::string_view name() const;
  // The name with its named fields, e.g. `BubblewrapChanged { path: "/usr/bin/bwrap" }`.
  std::string debug() const;

 private:
  LinuxBackendError& field(std::string_view name, std::string value);
  LinuxBackendError& set_path(std::string path);
  LinuxBackendError& set_stage(std::string stage);
  LinuxBackendError& set_text(std::string_view name, std::string text);
  LinuxBackendError& set_limit(std::uint64_t limit);
  LinuxBackendError& set_source(std::shared_ptr<const base::Error> source);
  LinuxBackendError& set_os(const base::OsError& source);

  Kind kind_;
  std::string path_;
  std::string manifest_;
  std::string stage_;
  std::string text_a_;
  std::string text_b_;
  std::uint64_t limit_ = 0;
  unsigned __int128 timeout_ms_ = 0;
  std::uint32_t pid_ = 0;
  LinuxNamespace namespace_ = LinuxNamespace::User;
  LinuxExecutable executable_ = LinuxExecutable::Bubblewrap;
  ExecutableSnapshotOperation snapshot_operation_ = ExecutableSnapshotOperation::Create;
  backend::BackendCapability capability_ = backend::BackendCapability::CommandExecution;
  PolicyLoweringExpectation expectation_ = PolicyLoweringExpectation::DenyGlobMatch;
  std::vector<BubblewrapFlag> missing_;
  std::optional<channel::LinuxHelperRuntimeFailure> failure_;
  std::shared_ptr<const base::Error> source_;
  // Named fields in declaration order, rendered for `debug`.
  std::vector<std::pair<std::string_view, std::string>> fields_;
};

}  // namespace burrowkit::linux_backend
