// Messages, causes and debug forms of the Linux backend's errors.
#include "burrowkit/linux_backend/error.hpp"

#include "burrowkit/backend/contract_error.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/command/command_error.hpp"

namespace burrowkit::linux_backend {

namespace {

// std::to_string has no overload for unsigned __int128, so the decimal form is built by repeated
// division by 10, with each remainder's digit put in front of the digits found so far. For 120:
// remainder 0 gives "0" and leaves 12, remainder 2 gives "20" and leaves 1, remainder 1 gives
// "120" and leaves 0. A 128-bit value has at most 39 digits, so inserting at the front stays
// cheap.
std::string u128_text(unsigned __int128 value) {
  // Zero is handled here because the loop below would not run for it and would return an empty
  // string.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Wraps a concrete error value as a shared pointer to a const base::Error, so that source_ can
// hold a nested cause of any error type. The argument is taken by value and moved into the new
// object, so callers that pass with std::move give up their copy.
template <class E>
std::shared_ptr<const base::Error> share(E error) {
  return std::make_shared<const E>(std::move(error));
}

// One row per LinuxNamespace: the word used in messages, the Bubblewrap option that asks for the
// namespace, the remedy appended to the message, and the name of the probe stage.
struct NamespaceRow {
  std::string_view text, option, advice, stage;
};

// Rows are found by the enum's numeric value in ns_row, so their order must follow
// LinuxNamespace's enumerators, the same order kNamespaceNames uses for the debug names.
constexpr NamespaceRow kNamespaces[] = {
    {"user", "--unshare-user",
     "Enable unprivileged user namespaces and permit them in the host security policy",
     "user namespace"},
    {"PID", "--unshare-pid",
     "Ensure the kernel and any outer container permit CLONE_NEWPID/PID namespaces",
     "PID namespace"},
    {"IPC", "--unshare-ipc",
     "Ensure the kernel and any outer container permit CLONE_NEWIPC/IPC namespaces",
     "IPC namespace"},
    {"network", "--unshare-net",
     "Ensure the kernel and any outer container permit CLONE_NEWNET/network namespaces",
     "network namespace"},
};

// The enum value is used as an array index with no bounds check, so it must lie between 0 and 3.
const NamespaceRow& ns_row(LinuxNamespace ns) { return kNamespaces[static_cast<int>(ns)]; }

// Enumerator-style names for the debug form's "namespace" field, indexed like kNamespaces and so
// kept in the same order.
constexpr std::string_view kNamespaceNames[] = {"User", "Pid", "Ipc", "Network"};

// What a child process wrote (Bubblewrap's or the helper's standard error, a probe's
// output) as a message shows it: escaped as in the quoted form, without the quotes, so that
// the reader's terminal shows the bytes rather than obeying them. The line feed that ends
// the child's last line says nothing and is left out.
std::string child_text(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  // The loop above drops every trailing line feed, not just one, so "denied\n\n" becomes "denied"
  // before escaping. A line feed inside the text is kept and shows up in escaped form.
  std::string escaped;
  base::append_escaped(escaped, text);
  return escaped;
}

}  // namespace

// Each accessor reads one column of the namespace row and shares ns_row's precondition on the enum
// value.
std::string_view to_text(LinuxNamespace ns) { return ns_row(ns).text; }
std::string_view option_text(LinuxNamespace ns) { return ns_row(ns).option; }
std::string_view advice(LinuxNamespace ns) { return ns_row(ns).advice; }
std::string_view probe_stage(LinuxNamespace ns) { return ns_row(ns).stage; }

// Only two outcomes: any value other than Bubblewrap is named as the hardening helper.
std::string_view to_text(LinuxExecutable executable) {
  return executable == LinuxExecutable::Bubblewrap ? "Bubblewrap executable"
                                                   : "Linux hardening helper";
}

// The phrases are indexed by the operation's numeric value, so their seven entries must keep
// ExecutableSnapshotOperation's order. kOperationNames in executable_snapshot_failed lists the
// same operations in the same order for the debug form.
std::string_view to_text(ExecutableSnapshotOperation operation) {
  constexpr std::string_view kTexts[] = {"anonymous snapshot creation", "source descriptor cloning",
                                         "source descriptor rewind",    "snapshot byte copy",
                                         "snapshot permission setup",   "snapshot sealing",
                                         "read-only snapshot open"};
  return kTexts[static_cast<int>(operation)];
}

// The parameter is unnamed, so every expectation yields the same text.
std::string_view to_text(PolicyLoweringExpectation) { return "deny-glob match"; }

// Indexed by the operation's value in the order scope, mask, writable symlink ancestor, descendant
// mount. The chosen phrase fills the Metadata message, so Mask reads "cannot inspect mask
// metadata: " followed by the cause.
std::string_view to_text(FilesystemMetadataOperation operation) {
  constexpr std::string_view kTexts[] = {"scope", "mask", "writable symlink ancestor",
                                         "descendant mount"};
  return kTexts[static_cast<int>(operation)];
}

// FilesystemLoweringError

FilesystemLoweringError FilesystemLoweringError::metadata(FilesystemMetadataOperation operation,
                                                          base::OsError source) {
  // Each factory builds the error with its Kind and sets only the fields that kind's message
  // reads. The other fields keep their defaults.
  FilesystemLoweringError error(Kind::Metadata);
  error.operation_ = operation;
  // The OS error is copied into a shared pointer so that source_ can hold any base::Error and
  // copies of the lowering error share one cause.
  error.source_ = std::make_shared<const base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::canonicalize(base::OsError source) {
  FilesystemLoweringError error(Kind::Canonicalize);
  error.source_ = std::make_shared<const base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::open_executable_snapshot(base::OsError source) {
  FilesystemLoweringError error(Kind::OpenExecutableSnapshot);
  error.source_ = std::make_shared<const base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::open_source(base::OsError source) {
  FilesystemLoweringError error(Kind::OpenSource);
  error.source_ = std::make_shared<const base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::unretained_mount_descriptor(
    std::int32_t descriptor) {
  // The descriptor is kept as a plain number. message() prints it in decimal within the sentence
  // about descriptors not retained for launch.
  FilesystemLoweringError error(Kind::UnretainedMountDescriptor);
  error.descriptor_ = descriptor;
  return error;
}

FilesystemLoweringError FilesystemLoweringError::writable_symlink(std::string symlink) {
  // The symlink path is stored raw. message() quotes it with base::quoted when the text is built.
  FilesystemLoweringError error(Kind::WritableSymlink);
  error.symlink_ = std::move(symlink);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::writable_symlink_mount(std::string symlink) {
  FilesystemLoweringError error(Kind::WritableSymlinkMount);
  error.symlink_ = std::move(symlink);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::empty_mask_source(base::OsError source) {
  FilesystemLoweringError error(Kind::EmptyMaskSource);
  error.source_ = std::make_shared<const base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::host_directory_writable(std::string directory) {
  FilesystemLoweringError error(Kind::HostDirectoryWritable);
  error.host_directory_ = std::move(directory);
  return error;
}

// The cause is already a shared error, so it is moved in as it is rather than wrapped, and it can
// be of any error type.
FilesystemLoweringError FilesystemLoweringError::host_file_unavailable(base::ErrorPtr source) {
  FilesystemLoweringError error(Kind::HostFileUnavailable);
  error.source_ = std::move(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::sandbox_mount(base::OsError source) {
  FilesystemLoweringError error(Kind::SandboxMount);
  error.source_ = std::make_shared<base::OsError>(source);
  return error;
}

FilesystemLoweringError FilesystemLoweringError::sandbox_entry(std::string stage,
                                                               base::OsError source) {
  // stage_ is spliced right after "cannot ", so it must read as a verb phrase. A stage of "enter
  // the view" would give "cannot enter the view: " followed by the cause.
  FilesystemLoweringError error(Kind::SandboxEntry);
  error.stage_ = std::move(stage);
  error.source_ = std::make_shared<base::OsError>(source);
  return error;
}

// The wording is picked by kind_ alone. Kinds such as InvalidMountTarget or ChangedDuringSetup use
// fixed text and read no fields, so they need no factory data.
std::string FilesystemLoweringError::message() const {
  // A variant built through the plain constructor has no cause: say nothing for it
  // rather than fail.
  auto src = [this] { return source_ ? source_->message() : std::string(); };
  // There is no default label, so a compiler that checks switch coverage can flag a Kind added
  // without wording.
  switch (kind_) {
    case Kind::Metadata:
      return "cannot inspect " + std::string(to_text(operation_)) + " metadata: " + src();
    case Kind::InvalidMountTarget:
      return "mount target must be an absolute non-empty path";
    case Kind::ReservedRuntimePath:
      return "the Linux backend reserves /proc and its private runtime/state mounts";
    case Kind::GatewaySocketParentMissing:
      return "gateway socket has no parent directory";
    case Kind::Canonicalize:
      return "cannot canonicalize the mount source: " + src();
    case Kind::DenyCanonicalBind:
      return "deny access cannot be lowered as a canonical bind mount";
    case Kind::DenyDescriptorBind:
      return "deny access cannot be lowered as a descriptor bind mount";
    case Kind::OpenExecutableSnapshot:
      return "cannot open the immutable executable snapshot: " + src();
    case Kind::SourceContainsNul:
      return "mount source contains NUL";
    case Kind::OpenSource:
      return "cannot open the mount source: " + src();
    case Kind::UnretainedMountDescriptor:
      return "Bubblewrap mount descriptor " + std::to_string(descriptor_) +
             " was not retained for launch";
    case Kind::RootCannotBeMasked:
      return "the filesystem root cannot be masked";
    case Kind::WritableSymlink:
      return "protected path crosses writable symbolic link " + base::quoted(symlink_);
    case Kind::WritableSymlinkMount:
      return "bind mount crosses writable symbolic link " + base::quoted(symlink_);
    case Kind::EmptyMaskSource:
      return "cannot open the empty mask source: " + src();
    case Kind::HostDirectoryWritable:
      return "writable area lies within " + base::quoted(host_directory_) +
             ", the host's own code, which a launch keeps read-only";
    case Kind::HostFileUnavailable:
      return "cannot create a file the host keeps from the command: " + src();
    case Kind::ChangedDuringSetup:
      return "it changed while the sandbox was set up";
    case Kind::SandboxMount:
      return "cannot mount it inside the sandbox: " + src();
    case Kind::SandboxEntry:
      return "cannot " + stage_ + ": " + src();
  }
  // Reached only when kind_ holds a value that no case names.
  return {};
}

std::string NetworkLoweringError::message() const {
  // Only two wordings: any kind other than MissingGatewayMount is reported as a gateway mount
  // supplied where the policy must not use it.
  return kind_ == Kind::MissingGatewayMount
             ? "proxy-routed policy has no authenticated gateway mount"
             : "gateway mount was supplied for a policy that must not use it";
}

std::string NetworkCombinationError::message() const {
  // The error carries no data here, so the text is always the same.
  return "proxy-routed Linux networking requires pathname Unix socket isolation";
}

// LinuxBackendError

LinuxBackendError& LinuxBackendError::field(std::string_view name, std::string value) {
  // Pairs are appended in call order and printed by debug() in that order, so a factory's order of
  // setter calls fixes the order of its debug fields. Names are not merged: setting the same name
  // twice lists it twice.
  fields_.emplace_back(name, std::move(value));
  return *this;
}

LinuxBackendError& LinuxBackendError::set_path(std::string path) {
  // The quoted form goes into the debug field list, while the raw path is kept for message(),
  // which quotes it again when the text is built.
  field("path", base::quoted(path));
  path_ = std::move(path);
  return *this;
}

LinuxBackendError& LinuxBackendError::set_stage(std::string stage) {
  // Like set_path: a quoted copy for debug(), the raw stage for message(), where it is spliced
  // into a sentence.
  field("stage", base::quoted(stage));
  stage_ = std::move(stage);
  return *this;
}

// The variant's one or two free texts (expected/actual, pattern, message, ...).
LinuxBackendError& LinuxBackendError::set_text(std::string_view name, std::string text) {
  // Only the name "actual" goes to text_b_. Every other name, including "expected", "pattern",
  // "message" and "missing", overwrites text_a_, so a variant can carry one such text plus an
  // "actual". Calling "expected" and then "actual" fills both slots.
  field(name, base::quoted(text));
  if (name == "actual") {
    text_b_ = std::move(text);
  } else {
    text_a_ = std::move(text);
  }
  return *this;
}

LinuxBackendError& LinuxBackendError::set_limit(std::uint64_t limit) {
  // The limit is kept both as a decimal debug field and as a number for message().
  field("limit", std::to_string(limit));
  limit_ = limit;
  return *this;
}

LinuxBackendError& LinuxBackendError::set_source(std::shared_ptr<const base::Error> source) {
  // The cause's message is read right away, so source must not be null, and the debug field holds
  // the message as it read at this moment.
  field("source", base::quoted(source->message()));
  source_ = std::move(source);
  return *this;
}

LinuxBackendError& LinuxBackendError::set_os(const base::OsError& source) {
  // For an OS error the debug field shows only the numeric code, for example "Os { code: 2 }" for
  // ENOENT, while message() prints the OsError's own message text.
  field("source", "Os { code: " + std::to_string(source.code()) + " }");
  source_ = std::make_shared<const base::OsError>(source);
  return *this;
}

LinuxBackendError LinuxBackendError::contract(backend::BackendContractError source) {
  // The single field named "0" makes debug() use the tuple form, giving "Contract(" and the
  // contract error's debug text and ")" instead of braces.
  LinuxBackendError error(Kind::Contract);
  error.field("0", source.debug());
  // source is moved only after its debug text has been taken on the line above. Swapping the two
  // lines would read from a moved-from object.
  error.source_ = share(std::move(source));
  return error;
}

LinuxBackendError LinuxBackendError::unsupported_seccomp_architecture(std::string architecture) {
  // The architecture name goes to text_a_ and is appended unquoted to the seccomp message.
  LinuxBackendError error(Kind::UnsupportedSeccompArchitecture);
  error.set_text("architecture", std::move(architecture));
  return error;
}

LinuxBackendError LinuxBackendError::unsupported_capability(backend::BackendCapability capability) {
  LinuxBackendError error(Kind::UnsupportedCapability);
  // capability_ feeds backend::phrase in message(), while the debug field uses the capability's
  // debug name.
  error.capability_ = capability;
  error.field("capability", std::string(backend::debug_name(capability)));
  return error;
}

// These macros define whole factory members that differ only in arguments: a path alone, a path
// plus an OS error, an OS error alone, one named text, a concrete nested error wrapped with share,
// or an already shared error. Each expansion is a full member definition and needs a matching
// declaration of the same signature.
#define BK_PATH_ONLY(factory, kind)                                \
  LinuxBackendError LinuxBackendError::factory(std::string path) { \
    LinuxBackendError error(Kind::kind);                           \
    error.set_path(std::move(path));                               \
    return error;                                                  \
  }
// set_path runs before set_os, so the debug form lists the path first, as in "BubblewrapOpenFailed
// { path: <quoted path>, source: Os { code: 13 } }".
#define BK_PATH_OS(factory, kind)                                                        \
  LinuxBackendError LinuxBackendError::factory(std::string path, base::OsError source) { \
    LinuxBackendError error(Kind::kind);                                                 \
    error.set_path(std::move(path)).set_os(source);                                      \
    return error;                                                                        \
  }
// Without a path, message() for these kinds prints only the fixed wording and the cause's message.
#define BK_OS_ONLY(factory, kind)                                      \
  LinuxBackendError LinuxBackendError::factory(base::OsError source) { \
    LinuxBackendError error(Kind::kind);                               \
    error.set_os(source);                                              \
    return error;                                                      \
  }
// The name argument is only the debug label: every name other than "actual" stores the text in
// text_a_.
#define BK_TEXT_ONLY(factory, kind, name)                          \
  LinuxBackendError LinuxBackendError::factory(std::string text) { \
    LinuxBackendError error(Kind::kind);                           \
    error.set_text(name, std::move(text));                         \
    return error;                                                  \
  }
// The concrete error is taken by value and wrapped with share. set_source then records its message
// as the debug field.
#define BK_NESTED(factory, kind, type)                        \
  LinuxBackendError LinuxBackendError::factory(type source) { \
    LinuxBackendError error(Kind::kind);                      \
    error.set_source(share(std::move(source)));               \
    return error;                                             \
  }
// The shared cause is moved in and must not be null, since set_source reads its message.
#define BK_SHARED(factory, kind)                                        \
  LinuxBackendError LinuxBackendError::factory(base::ErrorPtr source) { \
    LinuxBackendError error(Kind::kind);                                \
    error.set_source(std::move(source));                                \
    return error;                                                       \
  }

// One factory per line: the first argument is the factory's name, the second the Kind it builds.
BK_PATH_ONLY(hardening_helper_path_collision, HardeningHelperPathCollision)
BK_PATH_OS(bubblewrap_open_failed, BubblewrapOpenFailed)
BK_PATH_OS(bubblewrap_metadata_failed, BubblewrapMetadataFailed)
BK_PATH_OS(bubblewrap_identity_failed, BubblewrapIdentityFailed)
BK_PATH_OS(bubblewrap_canonicalize_failed, BubblewrapCanonicalizeFailed)
BK_PATH_ONLY(bubblewrap_digest_unavailable, BubblewrapDigestUnavailable)
BK_PATH_ONLY(bubblewrap_changed, BubblewrapChanged)
BK_PATH_OS(bubblewrap_hash_failed, BubblewrapHashFailed)
BK_PATH_OS(resource_directory_canonicalize_failed, ResourceDirectoryCanonicalizeFailed)
BK_TEXT_ONLY(capability_drop_unavailable, CapabilityDropUnavailable, "message")
BK_TEXT_ONLY(nested_user_namespace_isolation_unavailable, NestedUserNamespaceIsolationUnavailable,
             "message")
BK_TEXT_ONLY(proc_mount_unavailable, ProcMountUnavailable, "message")
BK_SHARED(network_gateway_initialization, NetworkGatewayInitialization)
BK_SHARED(network_bridge_token_generation, NetworkBridgeTokenGeneration)
BK_SHARED(network_gateway_setup, NetworkGatewaySetup)
BK_SHARED(network_gateway_runtime_failed, NetworkGatewayRuntimeFailed)
BK_PATH_OS(setup_lock_failed, SetupLockFailed)
BK_PATH_ONLY(unsafe_setup_lock, UnsafeSetupLock)
BK_PATH_OS(synthetic_mount_target_failed, SyntheticMountTargetFailed)
BK_PATH_ONLY(synthetic_mount_target_changed, SyntheticMountTargetChanged)
BK_PATH_ONLY(protected_path_appeared_before_launch, ProtectedPathAppearedBeforeLaunch)
BK_PATH_ONLY(protected_path_created, ProtectedPathCreated)
BK_PATH_ONLY(protected_path_changed, ProtectedPathChanged)
BK_OS_ONLY(protected_path_monitor_setup_failed, ProtectedPathMonitorSetupFailed)
BK_PATH_OS(protected_path_monitor_failed, ProtectedPathMonitorFailed)
LinuxBackendError LinuxBackendError::protected_path_monitor_failed(std::string path,
                                                                   base::ErrorPtr source) {
  // Same Kind as the macro version above, so message() is the same, but the cause is an already
  // shared error of any type. Its debug field therefore shows the cause's message rather than an
  // OS code.
  LinuxBackendError error(Kind::ProtectedPathMonitorFailed);
  error.set_path(std::move(path)).set_source(std::move(source));
  return error;
}
// Each nested cause keeps its own type inside source_. message() appends the cause's message after
// the colon.
BK_NESTED(local_ipc_frame, LocalIpcFrame, channel::LocalIpcFrameError)
BK_NESTED(environment_preparation_failed, EnvironmentPreparationFailed, command::CommandError)
BK_OS_ONLY(process_spawn_failed, ProcessSpawnFailed)
BK_OS_ONLY(timeout_watchdog_setup_failed, TimeoutWatchdogSetupFailed)
BK_OS_ONLY(timeout_watchdog_failed, TimeoutWatchdogFailed)
BK_NESTED(command_status_failed, CommandStatusFailed, channel::StatusFrameError)
BK_OS_ONLY(process_wait_failed, ProcessWaitFailed)
BK_NESTED(network_lowering_failed, NetworkLoweringFailed, NetworkLoweringError)
BK_NESTED(unsupported_network_combination, UnsupportedNetworkCombination, NetworkCombinationError)
BK_PATH_ONLY(view_mount_detached, ViewMountDetached)
BK_PATH_OS(view_watch_failed, ViewWatchFailed)

#undef BK_PATH_ONLY
#undef BK_PATH_OS
#undef BK_OS_ONLY
#undef BK_TEXT_ONLY
#undef BK_NESTED
#undef BK_SHARED

LinuxBackendError LinuxBackendError::bubblewrap_digest_read_failed(std::string path,
                                                                   std::string manifest,
                                                                   base::OsError source) {
  // The fields come out as path, manifest and source, in that order.
  LinuxBackendError error(Kind::BubblewrapDigestReadFailed);
  error.set_path(std::move(path));
  error.field("manifest", base::quoted(manifest));
  // The raw manifest path is kept for message(), which quotes it when the text is built.
  error.manifest_ = std::move(manifest);
  error.set_os(source);
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_digest_mismatch(std::string path,
                                                                std::string expected,
                                                                std::string actual) {
  // "expected" lands in text_a_ and "actual" in text_b_, so message() reads "expected <a>, got
  // <b>".
  LinuxBackendError error(Kind::BubblewrapDigestMismatch);
  error.set_path(std::move(path));
  error.set_text("expected", std::move(expected));
  error.set_text("actual", std::move(actual));
  return error;
}

LinuxBackendError LinuxBackendError::executable_digest_mismatch(LinuxExecutable executable,
                                                                std::string path,
                                                                std::string expected,
                                                                std::string actual) {
  LinuxBackendError error(Kind::ExecutableDigestMismatch);
  error.executable_ = executable;
  // The debug form uses an enumerator-style name, while message() uses to_text's phrase. Both make
  // the same two-way choice on the executable.
  error.field("executable",
              executable == LinuxExecutable::Bubblewrap ? "Bubblewrap" : "HardeningHelper");
  error.set_path(std::move(path));
  error.set_text("expected", std::move(expected));
  error.set_text("actual", std::move(actual));
  return error;
}

LinuxBackendError LinuxBackendError::executable_snapshot_failed(
    LinuxExecutable executable, ExecutableSnapshotOperation operation, base::OsError source) {
  LinuxBackendError error(Kind::ExecutableSnapshotFailed);
  error.executable_ = executable;
  error.snapshot_operation_ = operation;
  error.field("executable",
              executable == LinuxExecutable::Bubblewrap ? "Bubblewrap" : "HardeningHelper");
  // Indexed by the operation's value, so the names must keep the enum's order, the same order as
  // the phrases in to_text.
  constexpr std::string_view kOperationNames[] = {
      "Create", "CloneSource", "RewindSource", "Copy", "Permissions", "Seal", "OpenSnapshot"};
  error.field("operation", std::string(kOperationNames[static_cast<int>(operation)]));
  error.set_os(source);
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_incompatible(std::vector<BubblewrapFlag> missing) {
  LinuxBackendError error(Kind::BubblewrapIncompatible);
  // Flag texts are joined with ", " and wrapped in brackets: two flags A and B give "[A, B]", and
  // an empty vector gives "[]".
  std::string list;
  for (BubblewrapFlag flag : missing) {
    if (!list.empty()) list += ", ";
    list += option_text(flag);
  }
  error.field("missing", "[" + list + "]");
  // The flags themselves are kept so that message() can format them through
  // format_missing_bubblewrap_flags.
  error.missing_ = std::move(missing);
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_probe_failed(std::string stage,
                                                             base::OsError source) {
  LinuxBackendError error(Kind::BubblewrapProbeFailed);
  // The stage goes into the message between "Bubblewrap " and " probe failed".
  error.set_stage(std::move(stage)).set_os(source);
  return error;
}

LinuxBackendError LinuxBackendError::host_files_cover_failed(std::string stage,
                                                             base::OsError source) {
  LinuxBackendError error(Kind::HostFilesCoverFailed);
  error.set_stage(std::move(stage)).set_os(source);
  return error;
}

LinuxBackendError LinuxBackendError::sandbox_process_not_found(std::string stage) {
  // This overload leaves source_ null, so message() drops the colon and cause it would add after
  // the stage.
  LinuxBackendError error(Kind::SandboxProcessNotFound);
  error.set_stage(std::move(stage));
  return error;
}

LinuxBackendError LinuxBackendError::sandbox_process_not_found(std::string stage,
                                                               base::OsError source) {
  LinuxBackendError error(Kind::SandboxProcessNotFound);
  error.set_stage(std::move(stage)).set_os(source);
  return error;
}

// The missing features text is appended after the colon unquoted and unescaped. The three
// factories below follow the same pattern.
LinuxBackendError LinuxBackendError::kernel_features_unavailable(std::string missing) {
  LinuxBackendError error(Kind::KernelFeaturesUnavailable);
  error.set_text("missing", std::move(missing));
  return error;
}

LinuxBackendError LinuxBackendError::process_calls_unavailable(std::string missing) {
  LinuxBackendError error(Kind::ProcessCallsUnavailable);
  error.set_text("missing", std::move(missing));
  return error;
}

LinuxBackendError LinuxBackendError::timeouts_unavailable(std::string missing) {
  LinuxBackendError error(Kind::TimeoutsUnavailable);
  error.set_text("missing", std::move(missing));
  return error;
}

LinuxBackendError LinuxBackendError::view_watch_unavailable(std::string missing) {
  LinuxBackendError error(Kind::ViewWatchUnavailable);
  error.set_text("missing", std::move(missing));
  return error;
}

// This text, like the other probe messages, is child output, and message() passes it through
// child_text so that control bytes are shown escaped.
LinuxBackendError LinuxBackendError::bubblewrap_cannot_run(std::string message) {
  LinuxBackendError error(Kind::BubblewrapCannotRun);
  error.set_text("message", std::move(message));
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_probe_timed_out(std::string stage) {
  LinuxBackendError error(Kind::BubblewrapProbeTimedOut);
  error.set_stage(std::move(stage));
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_probe_output_limit_exceeded(std::string stage,
                                                                            std::uint64_t limit) {
  LinuxBackendError error(Kind::BubblewrapProbeOutputLimitExceeded);
  // The limit is printed as bytes per stream in the message.
  error.set_stage(std::move(stage)).set_limit(limit);
  return error;
}

LinuxBackendError LinuxBackendError::bubblewrap_probe_pipe_missing(std::string stage,
                                                                   std::string stream) {
  LinuxBackendError error(Kind::BubblewrapProbePipeMissing);
  error.set_stage(std::move(stage));
  // The stream name lands in text_a_ because its label is not "actual". A stream of "stdout" reads
  // "did not provide its stdout pipe".
  error.set_text("stream", std::move(stream));
  return error;
}

LinuxBackendError LinuxBackendError::namespace_unavailable(LinuxNamespace ns, std::string message) {
  LinuxBackendError error(Kind::NamespaceUnavailable);
  // namespace_ drives all four row lookups in message(): word, option, advice and, through the
  // stage, the probe.
  error.namespace_ = ns;
  error.field("namespace", std::string(kNamespaceNames[static_cast<int>(ns)]));
  error.set_text("message", std::move(message));
  return error;
}

LinuxBackendError LinuxBackendError::filesystem_lowering_failed(std::string path,
                                                                FilesystemLoweringError source) {
  LinuxBackendError error(Kind::FilesystemLoweringFailed);
  // The path is quoted into the message, followed by the lowering error's own message.
  error.set_path(std::move(path)).set_source(share(std::move(source)));
  return error;
}

LinuxBackendError LinuxBackendError::unsafe_glob_scan(std::string pattern,
                                                      std::string search_root) {
  LinuxBackendError error(Kind::UnsafeGlobScan);
  // The pattern goes to text_a_ through set_text. The search root is written to text_b_ directly,
  // because set_text with any name other than "actual" would overwrite the pattern.
  error.set_text("pattern", std::move(pattern));
  error.field("search_root", base::quoted(search_root));
  error.text_b_ = std::move(search_root);
  return error;
}

LinuxBackendError LinuxBackendError::glob_scan_failed(std::string pattern, std::string path,
                                                      base::OsError source) {
  // Fields come out as pattern, path, then the OS code.
  LinuxBackendError error(Kind::GlobScanFailed);
  error.set_text("pattern", std::move(pattern));
  error.set_path(std::move(path)).set_os(source);
  return error;
}

LinuxBackendError LinuxBackendError::glob_match_limit_exceeded(std::string pattern,
                                                               std::uint64_t limit) {
  // message() prints the limit as the number of paths matched beyond it.
  LinuxBackendError error(Kind::GlobMatchLimitExceeded);
  error.set_text("pattern", std::move(pattern));
  error.set_limit(limit);
  return error;
}

LinuxBackendError LinuxBackendError::glob_scan_entry_limit_exceeded(std::string pattern,
                                                                    std::uint64_t limit) {
  // This limit counts filesystem entries read, not matches.
  LinuxBackendError error(Kind::GlobScanEntryLimitExceeded);
  error.set_text("pattern", std::move(pattern));
  error.set_limit(limit);
  return error;
}

LinuxBackendError LinuxBackendError::policy_lowering_mismatch(std::string path,
                                                              PolicyLoweringExpectation expected) {
  LinuxBackendError error(Kind::PolicyLoweringMismatch);
  error.set_path(std::move(path));
  error.expectation_ = expected;
  // The field text is fixed because every PolicyLoweringExpectation shows as "deny-glob match".
  error.field("expected", "DenyGlobMatch");
  return error;
}

LinuxBackendError LinuxBackendError::setup_lock_timeout(std::string path,
                                                        unsigned __int128 timeout_ms) {
  LinuxBackendError error(Kind::SetupLockTimeout);
  error.set_path(std::move(path));
  error.timeout_ms_ = timeout_ms;
  // The 128-bit timeout is formatted with u128_text both here and in message(), since
  // std::to_string cannot take it.
  error.field("timeout_ms", u128_text(timeout_ms));
  return error;
}

LinuxBackendError LinuxBackendError::setup_handshake_failed(channel::SetupHandshakeError source,
                                                            std::string diagnostic) {
  LinuxBackendError error(Kind::SetupHandshakeFailed);
  // The cause is recorded before the diagnostic, so debug() lists source first. The diagnostic is
  // child output and is escaped by child_text in message().
  error.set_source(share(std::move(source)));
  error.set_text("diagnostic", std::move(diagnostic));
  return error;
}

LinuxBackendError LinuxBackendError::timeout_pid_out_of_range(std::uint32_t pid) {
  LinuxBackendError error(Kind::TimeoutPidOutOfRange);
  error.pid_ = pid;
  // The PID is kept as a number and printed in decimal in both forms.
  error.field("pid", std::to_string(pid));
  return error;
}

LinuxBackendError LinuxBackendError::hardening_helper_runtime_failed(
    channel::LinuxHelperRuntimeFailure failure) {
  LinuxBackendError error(Kind::HardeningHelperRuntimeFailed);
  // The optional OS code is printed as Some(n) or None, so a code of 13 gives "Some(13)".
  std::string os = failure.raw_os_error ? "Some(" + std::to_string(*failure.raw_os_error) + ")"
                                        : std::string("None");
  error.field("failure", "LinuxHelperRuntimeFailure { kind: " +
                             std::string(channel::debug_name(failure.kind)) +
                             ", raw_os_error: " + os + " }");
  // failure_ is set only by this factory. message() tests it and prints an empty tail when it is
  // absent.
  error.failure_ = failure;
  return error;
}

std::string LinuxBackendError::message() const {
  // Paths, patterns and manifests are quoted with q. Child output goes through child_text. Other
  // texts such as stage names and missing features are appended as they are.
  auto q = [](const std::string& text) { return base::quoted(text); };
  // A variant built through the plain constructor has no cause: say nothing for it
  // rather than fail.
  auto src = [this] { return source_ ? source_->message() : std::string(); };
  // Like FilesystemLoweringError::message, this switch has no default, and the return after it
  // covers values outside the enum.
  switch (kind_) {
    case Kind::Contract:
      return "backend preflight failed: " + src();
    case Kind::UnsupportedSeccompArchitecture:
      return "Linux seccomp hardening is unsupported on architecture " + text_a_;
    case Kind::UnsupportedCapability:
      return "Linux backend cannot safely enforce " + std::string(backend::phrase(capability_));
    case Kind::HardeningHelperPathCollision:
      return "command path is reserved by the Linux backend hardening helper: " + q(path_);
    case Kind::BubblewrapUnavailable:
      return "Bubblewrap executable was not found";
    case Kind::BubblewrapOpenFailed:
      return "failed to open Bubblewrap executable " + q(path_) + ": " + src();
    case Kind::BubblewrapMetadataFailed:
      return "failed to inspect Bubblewrap executable " + q(path_) + ": " + src();
    case Kind::BubblewrapIdentityFailed:
      return "failed to read Bubblewrap executable identity " + q(path_) + ": " + src();
    case Kind::BubblewrapCanonicalizeFailed:
      return "failed to canonicalize Bubblewrap executable " + q(path_) + ": " + src();
    case Kind::BubblewrapDigestUnavailable:
      return "bundled Bubblewrap digest manifest was not found: " + q(path_);
    case Kind::BubblewrapDigestReadFailed:
      return "failed to read the bundled Bubblewrap digest manifest " + q(manifest_) + ": " + src();
    case Kind::BubblewrapDigestMismatch:
      return "bundled Bubblewrap digest mismatch for " + q(path_) + ": expected " + text_a_ +
             ", got " + text_b_;
    case Kind::BubblewrapChanged:
      return "Bubblewrap executable changed after validation: " + q(path_);
    case Kind::BubblewrapHashFailed:
      return "failed to hash Bubblewrap executable " + q(path_) + ": " + src();
    case Kind::ExecutableSnapshotFailed:
      return "cannot capture " + std::string(to_text(executable_)) + " during " +
             std::string(to_text(snapshot_operation_)) + ": " + src();
    case Kind::ExecutableDigestMismatch:
      return std::string(to_text(executable_)) + " " + q(path_) +
             " does not match this Burrowkit build: expected SHA-256 " + text_a_ + ", got " +
             text_b_;
    case Kind::HardeningHelperUnavailable:
      return "Burrowkit Linux hardening helper was not found";
    case Kind::ResourceDirectoryUnavailable:
      return "Burrowkit Linux resource directory was not found";
    case Kind::ResourceDirectoryCanonicalizeFailed:
      return "failed to canonicalize Linux resource directory " + q(path_) + ": " + src();
    case Kind::BubblewrapIncompatible:
      return "Bubblewrap executable is missing required command-line options: " +
             format_missing_bubblewrap_flags(missing_) +
             ". Install a compatible system Bubblewrap or enable the burrowkit-linux "
             "bundled-bubblewrap feature";
    case Kind::BubblewrapProbeFailed:
      return "Bubblewrap " + stage_ + " probe failed: " + src();
    case Kind::BubblewrapProbeTimedOut:
      return "Bubblewrap " + stage_ + " probe timed out";
    case Kind::BubblewrapProbeOutputLimitExceeded:
      return "Bubblewrap " + stage_ + " probe emitted more than " + std::to_string(limit_) +
             " bytes per stream";
    case Kind::BubblewrapProbePipeMissing:
      return "Bubblewrap " + stage_ + " probe did not provide its " + text_a_ + " pipe";
    case Kind::NamespaceUnavailable:
      return "Bubblewrap cannot create the required " + std::string(to_text(namespace_)) +
             " namespace with " + std::string(option_text(namespace_)) + ": " +
             child_text(text_a_) + ". " + std::string(advice(namespace_));
    case Kind::CapabilityDropUnavailable:
      return "Bubblewrap cannot drop all Linux capabilities with --cap-drop ALL: " +
             child_text(text_a_) +
             ". Ensure the kernel and any outer container permit capability reduction inside "
             "user namespaces";
    case Kind::NestedUserNamespaceIsolationUnavailable:
      return "Bubblewrap cannot disable nested user namespaces with --disable-userns: " +
             child_text(text_a_) +
             ". Ensure the kernel and any outer container permit the namespaced "
             "user.max_user_namespaces lockdown";
    case Kind::ProcMountUnavailable:
      return "Bubblewrap cannot mount the sandbox procfs with --proc /proc: " +
             child_text(text_a_) +
             ". Ensure the kernel and any outer container permit procfs mounts inside user and "
             "PID namespaces";
    case Kind::FilesystemLoweringFailed:
      return "filesystem lowering failed for " + q(path_) + ": " + src();
    case Kind::NetworkLoweringFailed:
      return "network lowering failed: " + src();
    case Kind::UnsupportedNetworkCombination:
      return "Linux backend cannot enforce this network policy combination: " + src();
    case Kind::UnsafeGlobScan:
      // Here text_b_ holds the search root set directly by unsafe_glob_scan, not an "actual" text.
      return "deny-glob " + q(text_a_) + " cannot be scanned safely from " + q(text_b_);
    case Kind::GlobScanFailed:
      return "failed to expand deny-glob " + q(text_a_) + " at " + q(path_) + ": " + src();
    case Kind::GlobMatchLimitExceeded:
      return "deny-glob " + q(text_a_) + " matched more than " + std::to_string(limit_) + " paths";
    case Kind::GlobScanEntryLimitExceeded:
      return "deny-glob " + q(text_a_) + " scanned more than " + std::to_string(limit_) +
             " filesystem entries";
    case Kind::PolicyLoweringMismatch:
      return "policy lowering mismatch for " + q(path_) + ": expected " +
             std::string(to_text(expectation_));
    case Kind::NetworkGatewayInitialization:
      return "failed to initialize the Linux network gateway: " + src();
    case Kind::NetworkBridgeTokenGeneration:
      return "failed to generate the Linux network bridge token: " + src();
    case Kind::NetworkGatewaySetup:
      return "failed to prepare the Linux network gateway transport: " + src();
    case Kind::NetworkGatewayRuntimeFailed:
      return "Linux network gateway runtime failed: " + src();
    case Kind::SetupLockFailed:
      return "failed to acquire Linux sandbox setup lock " + q(path_) + ": " + src();
    case Kind::SetupLockTimeout:
      // u128_text is used because the timeout is stored as unsigned __int128.
      return "timed out acquiring Linux sandbox setup lock " + q(path_) + " after " +
             u128_text(timeout_ms_) + " ms";
    case Kind::UnsafeSetupLock:
      return "Linux sandbox setup lock is unsafe: " + q(path_);
    case Kind::SyntheticMountTargetFailed:
      return "temporary Bubblewrap mount target failed at " + q(path_) + ": " + src();
    case Kind::SyntheticMountTargetChanged:
      return "temporary Bubblewrap mount target changed before cleanup: " + q(path_);
    case Kind::ProtectedPathAppearedBeforeLaunch:
      return "protected path appeared before Linux sandbox launch: " + q(path_);
    case Kind::ProtectedPathCreated:
      return "sandboxed command created protected path " + q(path_);
    case Kind::ProtectedPathChanged:
      return "protected directory changed before removal: " + q(path_);
    case Kind::ProtectedPathMonitorSetupFailed:
      return "failed to start protected-path monitor: " + src();
    case Kind::ProtectedPathMonitorFailed:
      return "protected-path monitor failed at " + q(path_) + ": " + src();
    case Kind::ProtectedPathMonitorPanicked:
      return "protected-path monitor thread panicked";
    case Kind::LocalIpcFrame:
      return "local IPC policy transport failed: " + src();
    case Kind::EnvironmentPreparationFailed:
      return "failed to prepare the sandboxed process environment: " + src();
    case Kind::ProcessSpawnFailed:
      return "failed to spawn sandboxed process: " + src();
    case Kind::ProcessDescriptorMappingCollision:
      return "controlled Linux sandbox descriptor mappings collided";
    case Kind::ProcessDescriptorRangeExhausted:
      return "controlled Linux sandbox descriptor assignment exhausted the native range";
    case Kind::SetupHandshakeFailed:
      return "Linux sandbox setup handshake failed: " + src() +
             "; child diagnostic: " + child_text(text_a_);
    case Kind::HostFilesCoverFailed:
      return "failed to make the host's own files read-only in the Linux sandbox: cannot " +
             stage_ + ": " + src();
    case Kind::TimeoutWatchdogSetupFailed:
      return "failed to start the Linux timeout watchdog: " + src();
    case Kind::TimeoutPidOutOfRange:
      return "child PID " + std::to_string(pid_) + " is outside the Linux pidfd range";
    case Kind::TimeoutWatchdogFailed:
      return "Linux timeout watchdog failed: " + src();
    case Kind::TimeoutWatchdogPanicked:
      return "Linux timeout watchdog thread panicked";
    case Kind::ProcessTimedOut:
      return "sandboxed process exceeded its timeout";
    case Kind::CommandStatusFailed:
      return "failed to receive sandboxed command status: " + src();
    case Kind::HardeningHelperRuntimeFailed:
      return "Linux hardening helper failed during execution: " +
             (failure_ ? failure_->text() : std::string());
    case Kind::ProcessWaitFailed:
      return "failed while waiting for sandboxed process: " + src();
    case Kind::BoundaryTerminationUnconfirmed:
      return "Linux sandbox boundary termination was not confirmed";
    case Kind::BoundaryOwnedByRecovery:
      return "Linux sandbox boundary is owned by its recovery owner";
    case Kind::BubblewrapStatusUnknown:
      return "sandboxed process ended, but its exit status is unknown: another waiter in the "
             "host process reaped Bubblewrap";
    case Kind::SandboxProcessNotFound:
      return "failed to find the Linux sandbox's first process: cannot " + stage_ +
             (source_ ? ": " + src() : std::string());
    case Kind::KernelFeaturesUnavailable:
      return "this host cannot set up the Linux sandbox's filesystem view: " + text_a_;
    case Kind::ViewMountDetached:
      return "Linux sandbox view mount was detached: " + q(path_);
    case Kind::ViewWatchFailed:
      return "Linux sandbox view watch failed at " + q(path_) + ": " + src();
    case Kind::ProcessCallsUnavailable:
      return "this host cannot start or await the Linux sandbox's processes: " + text_a_;
    case Kind::BubblewrapCannotRun:
      return "Bubblewrap cannot run on this host: " + child_text(text_a_);
    case Kind::TimeoutsUnavailable:
      return "this host cannot enforce the Linux sandbox's timeouts: " + text_a_;
    case Kind::ViewWatchUnavailable:
      return "this host cannot watch the Linux sandbox's view: " + text_a_;
  }
  // Reached only when kind_ holds a value that no case names.
  return {};
}

std::string_view LinuxBackendError::name() const {
  // Names are indexed by the Kind's numeric value, so they must list every enumerator in
  // declaration order.
  constexpr std::string_view kNames[] = {
      "Contract",
      "UnsupportedSeccompArchitecture",
      "UnsupportedCapability",
      "HardeningHelperPathCollision",
      "BubblewrapUnavailable",
      "BubblewrapOpenFailed",
      "BubblewrapMetadataFailed",
      "BubblewrapIdentityFailed",
      "BubblewrapCanonicalizeFailed",
      "BubblewrapDigestUnavailable",
      "BubblewrapDigestReadFailed",
      "BubblewrapDigestMismatch",
      "BubblewrapChanged",
      "BubblewrapHashFailed",
      "ExecutableSnapshotFailed",
      "ExecutableDigestMismatch",
      "HardeningHelperUnavailable",
      "ResourceDirectoryUnavailable",
      "ResourceDirectoryCanonicalizeFailed",
      "BubblewrapIncompatible",
      "BubblewrapProbeFailed",
      "BubblewrapProbeTimedOut",
      "BubblewrapProbeOutputLimitExceeded",
      "BubblewrapProbePipeMissing",
      "NamespaceUnavailable",
      "CapabilityDropUnavailable",
      "NestedUserNamespaceIsolationUnavailable",
      "ProcMountUnavailable",
      "FilesystemLoweringFailed",
      "NetworkLoweringFailed",
      "UnsupportedNetworkCombination",
      "UnsafeGlobScan",
      "GlobScanFailed",
      "GlobMatchLimitExceeded",
      "GlobScanEntryLimitExceeded",
      "PolicyLoweringMismatch",
      "NetworkGatewayInitialization",
      "NetworkBridgeTokenGeneration",
      "NetworkGatewaySetup",
      "NetworkGatewayRuntimeFailed",
      "SetupLockFailed",
      "SetupLockTimeout",
      "UnsafeSetupLock",
      "SyntheticMountTargetFailed",
      "SyntheticMountTargetChanged",
      "ProtectedPathAppearedBeforeLaunch",
      "ProtectedPathCreated",
      "ProtectedPathChanged",
      "ProtectedPathMonitorSetupFailed",
      "ProtectedPathMonitorFailed",
      "ProtectedPathMonitorPanicked",
      "LocalIpcFrame",
      "EnvironmentPreparationFailed",
      "ProcessSpawnFailed",
      "ProcessDescriptorMappingCollision",
      "ProcessDescriptorRangeExhausted",
      "SetupHandshakeFailed",
      "HostFilesCoverFailed",
      "TimeoutWatchdogSetupFailed",
      "TimeoutPidOutOfRange",
      "TimeoutWatchdogFailed",
      "TimeoutWatchdogPanicked",
      "ProcessTimedOut",
      "CommandStatusFailed",
      "HardeningHelperRuntimeFailed",
      "ProcessWaitFailed",
      "BoundaryTerminationUnconfirmed",
      "BoundaryOwnedByRecovery",
      "BubblewrapStatusUnknown",
      "SandboxProcessNotFound",
      "KernelFeaturesUnavailable",
      "ViewMountDetached",
      "ViewWatchFailed",
      "ProcessCallsUnavailable",
      "BubblewrapCannotRun",
      "TimeoutsUnavailable",
      "ViewWatchUnavailable",
  };
  // This checks only that the count matches the last enumerator plus one. A swapped pair of names
  // would still compile.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::ViewWatchUnavailable) + 1);
  return kNames[static_cast<std::size_t>(kind_)];
}

std::string LinuxBackendError::debug() const {
  // With no fields the result is the bare name, as in "ProcessTimedOut".
  std::string out(name());
  if (fields_.empty()) return out;
  // The tuple form is used only when there is exactly one field and it is named "0", as Contract's
  // is. A single named field such as a path still uses braces.
  bool tuple = fields_.size() == 1 && fields_.front().first == "0";
  out += tuple ? "(" : " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    // In brace form each value follows its name, as in "GlobMatchLimitExceeded { pattern: <quoted
    // pattern>, limit: 100 }". The tuple form prints the value alone.
    if (!tuple) {
      out += fields_[i].first;
      out += ": ";
    }
    out += fields_[i].second;
  }
  out += tuple ? ")" : " }";
  return out;
}

}  // namespace burrowkit::linux_backend
