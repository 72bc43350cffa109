/*
 * Checks the text, cause and debug form of each Linux backend error, and how Bubblewrap help
 * output is searched for required options. The large table in `Messages` builds one error per
 * constructor or bare kind and compares its exact message. It also checks whether the error
 * exposes a cause and that the message stays on one line. Further tests check that a child's
 * diagnostic text is escaped in every error that carries it, and that wrapped contract, command
 * and filesystem lowering errors keep their own text and stay reachable through `source()`. The
 * last test feeds synthetic help text to `missing_help_flags` to check whole-word option matching.
 */
#include "burrowkit/linux_backend/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "burrowkit/backend/contract_error.hpp"
#include "burrowkit/command/command_error.hpp"

namespace burrowkit::linux_backend {
namespace {

using E = LinuxBackendError;
using base::OsError;

// One table covers the constructors and the bare `Kind` values, so a wording change to any message
// fails here with the error's `name()` attached.
TEST(LinuxBackendError, Messages) {
  // Shared ENOENT cause; its rendered form "No such file or directory (os error 2)" is the suffix
  // expected in several rows below.
  const OsError enoent(ENOENT);
  const std::string odd = "/tmp/a\"b\nc";  // printed escaped, on one line
  // Each row holds the error, the exact expected message (or nullptr to skip the text check), and
  // whether `source()` should be non-null.
  struct Case {
    // Held by value, so each row's error is fully built when the array is initialised.
    E error;
    // nullptr only for the row whose text embeds another error's message; that text is checked in
    // `WrappedErrorsKeepTheirText` instead.
    const char* message;
    // True for rows built from an OsError or another error object. A numeric OS code folded into
    // the text, as in the helper runtime failure row, leaves this false.
    bool has_cause;
  };
  // The `unsupported_capability` row shows the message uses the capability's phrase rather than
  // its enum name. The two `setup_lock_timeout` rows show the elapsed milliseconds are printed in
  // full even when wider than 64 bits: UINT64_MAX times ten is 184467440737095516150.
  const Case cases[] = {
      {E::unsupported_seccomp_architecture("aarch64"),
       "Linux seccomp hardening is unsupported on architecture aarch64", false},
      {E::unsupported_capability(backend::BackendCapability::NetworkExternal),
       "Linux backend cannot safely enforce external network enforcement", false},
      {E::hardening_helper_path_collision("/dev/.burrowkit-runtime/helper"),
       "command path is reserved by the Linux backend hardening helper: "
       "\"/dev/.burrowkit-runtime/helper\"",
       false},
      {E(E::Kind::BubblewrapUnavailable), "Bubblewrap executable was not found", false},
      {E::bubblewrap_open_failed(odd, enoent),
       "failed to open Bubblewrap executable \"/tmp/a\\\"b\\nc\": No such file or directory (os "
       "error 2)",
       true},
      {E::bubblewrap_metadata_failed("/b", enoent),
       "failed to inspect Bubblewrap executable \"/b\": No such file or directory (os error 2)",
       true},
      {E::bubblewrap_identity_failed("/b", enoent),
       "failed to read Bubblewrap executable identity \"/b\": No such file or directory (os "
       "error 2)",
       true},
      {E::bubblewrap_canonicalize_failed("/b", OsError(ELOOP)),
       "failed to canonicalize Bubblewrap executable \"/b\": Too many levels of symbolic links "
       "(os error 40)",
       true},
      {E::bubblewrap_digest_unavailable("/r/bwrap"),
       "bundled Bubblewrap digest manifest was not found: \"/r/bwrap\"", false},
      // Names the manifest although it carries the executable's path too.
      {E::bubblewrap_digest_read_failed("/r/bwrap", "/r/bwrap.sha256", OsError(EACCES)),
       "failed to read the bundled Bubblewrap digest manifest \"/r/bwrap.sha256\": Permission "
       "denied (os error 13)",
       true},
      {E::bubblewrap_digest_mismatch("/r/bwrap", "aa", "bb"),
       "bundled Bubblewrap digest mismatch for \"/r/bwrap\": expected aa, got bb", false},
      {E::bubblewrap_changed("/usr/bin/bwrap"),
       "Bubblewrap executable changed after validation: \"/usr/bin/bwrap\"", false},
      {E::bubblewrap_hash_failed("/r/bwrap", OsError(EIO)),
       "failed to hash Bubblewrap executable \"/r/bwrap\": Input/output error (os error 5)", true},
      {E::executable_snapshot_failed(LinuxExecutable::HardeningHelper,
                                     ExecutableSnapshotOperation::Seal, OsError(EPERM)),
       "cannot capture Linux hardening helper during snapshot sealing: Operation not permitted "
       "(os error 1)",
       true},
      {E::executable_snapshot_failed(LinuxExecutable::Bubblewrap,
                                     ExecutableSnapshotOperation::Create, OsError(EMFILE)),
       "cannot capture Bubblewrap executable during anonymous snapshot creation: Too many open "
       "files (os error 24)",
       true},
      {E(E::Kind::HardeningHelperUnavailable), "Burrowkit Linux hardening helper was not found",
       false},
      {E(E::Kind::ResourceDirectoryUnavailable), "Burrowkit Linux resource directory was not found",
       false},
      {E::resource_directory_canonicalize_failed("/n", OsError(EACCES)),
       "failed to canonicalize Linux resource directory \"/n\": Permission denied (os error 13)",
       true},
      {E::bubblewrap_incompatible({BubblewrapFlag::DisableUserns}),
       "Bubblewrap executable is missing required command-line options: --disable-userns "
       "(prevents the command from creating nested user namespaces). Install a compatible "
       "system Bubblewrap or enable the burrowkit-linux bundled-bubblewrap feature",
       false},
      {E::bubblewrap_incompatible({BubblewrapFlag::AsPid1, BubblewrapFlag::UnshareUser}),
       "Bubblewrap executable is missing required command-line options: --as-pid-1 (runs the "
       "Burrowkit hardening helper as PID 1 without a separate Bubblewrap reaper); "
       "--unshare-user (creates the user and mount privilege boundary). Install a compatible "
       "system Bubblewrap or enable the burrowkit-linux bundled-bubblewrap feature",
       false},
      {E::bubblewrap_probe_failed("help", OsError(ENOEXEC)),
       "Bubblewrap help probe failed: Exec format error (os error 8)", true},
      {E::bubblewrap_probe_timed_out("user namespace"), "Bubblewrap user namespace probe timed out",
       false},
      {E::bubblewrap_probe_output_limit_exceeded("help", 262144),
       "Bubblewrap help probe emitted more than 262144 bytes per stream", false},
      {E::bubblewrap_probe_pipe_missing("proc mount", "stderr"),
       "Bubblewrap proc mount probe did not provide its stderr pipe", false},
      {E::namespace_unavailable(LinuxNamespace::Network, "bwrap: loopback: Failed RTM_NEWADDR"),
       "Bubblewrap cannot create the required network namespace with --unshare-net: bwrap: "
       "loopback: Failed RTM_NEWADDR. Ensure the kernel and any outer container permit "
       "CLONE_NEWNET/network namespaces",
       false},
      {E::namespace_unavailable(LinuxNamespace::User, ""),
       "Bubblewrap cannot create the required user namespace with --unshare-user: . Enable "
       "unprivileged user namespaces and permit them in the host security policy",
       false},
      {E::capability_drop_unavailable("x"),
       "Bubblewrap cannot drop all Linux capabilities with --cap-drop ALL: x. Ensure the kernel "
       "and any outer container permit capability reduction inside user namespaces",
       false},
      {E::nested_user_namespace_isolation_unavailable("x"),
       "Bubblewrap cannot disable nested user namespaces with --disable-userns: x. Ensure the "
       "kernel and any outer container permit the namespaced user.max_user_namespaces lockdown",
       false},
      {E::proc_mount_unavailable("x"),
       "Bubblewrap cannot mount the sandbox procfs with --proc /proc: x. Ensure the kernel and "
       "any outer container permit procfs mounts inside user and PID namespaces",
       false},
      {E::filesystem_lowering_failed(
           "/w", FilesystemLoweringError::metadata(FilesystemMetadataOperation::DescendantMount,
                                                   OsError(EACCES))),
       "filesystem lowering failed for \"/w\": cannot inspect descendant mount metadata: "
       "Permission denied (os error 13)",
       true},
      {E::network_lowering_failed(
           NetworkLoweringError(NetworkLoweringError::Kind::MissingGatewayMount)),
       "network lowering failed: proxy-routed policy has no authenticated gateway mount", true},
      {E::unsupported_network_combination(NetworkCombinationError()),
       "Linux backend cannot enforce this network policy combination: proxy-routed Linux "
       "networking requires pathname Unix socket isolation",
       true},
      {E::unsafe_glob_scan("/**/x", "/"), "deny-glob \"/**/x\" cannot be scanned safely from \"/\"",
       false},
      {E::glob_scan_failed("/w/*.key", "/w/d", OsError(EACCES)),
       "failed to expand deny-glob \"/w/*.key\" at \"/w/d\": Permission denied (os error 13)",
       true},
      {E::glob_match_limit_exceeded("/w/*", 4096),
       "deny-glob \"/w/*\" matched more than 4096 paths", false},
      {E::glob_scan_entry_limit_exceeded("/w/*", 100000),
       "deny-glob \"/w/*\" scanned more than 100000 filesystem entries", false},
      {E::policy_lowering_mismatch("/w/a", PolicyLoweringExpectation::DenyGlobMatch),
       "policy lowering mismatch for \"/w/a\": expected deny-glob match", false},
      {E::setup_lock_failed("/tmp/.burrowkit-linux-0/setup.lock", OsError(EACCES)),
       "failed to acquire Linux sandbox setup lock \"/tmp/.burrowkit-linux-0/setup.lock\": "
       "Permission denied (os error 13)",
       true},
      {E::setup_lock_timeout("/l", 15000),
       "timed out acquiring Linux sandbox setup lock \"/l\" after 15000 ms", false},
      {E::setup_lock_timeout("/l", static_cast<unsigned __int128>(UINT64_MAX) * 10),
       "timed out acquiring Linux sandbox setup lock \"/l\" after 184467440737095516150 ms", false},
      {E::unsafe_setup_lock("/l"), "Linux sandbox setup lock is unsafe: \"/l\"", false},
      {E::synthetic_mount_target_failed("/m", OsError(EEXIST)),
       "temporary Bubblewrap mount target failed at \"/m\": File exists (os error 17)", true},
      {E::synthetic_mount_target_changed("/m"),
       "temporary Bubblewrap mount target changed before cleanup: \"/m\"", false},
      {E::protected_path_appeared_before_launch("/w/.git"),
       "protected path appeared before Linux sandbox launch: \"/w/.git\"", false},
      {E::protected_path_created("/w/.git"), "sandboxed command created protected path \"/w/.git\"",
       false},
      {E::protected_path_changed("/w/.git"),
       "protected directory changed before removal: \"/w/.git\"", false},
      {E::protected_path_monitor_setup_failed(OsError(EMFILE)),
       "failed to start protected-path monitor: Too many open files (os error 24)", true},
      {E::protected_path_monitor_failed("/w", OsError(EIO)),
       "protected-path monitor failed at \"/w\": Input/output error (os error 5)", true},
      {E(E::Kind::ProtectedPathMonitorPanicked), "protected-path monitor thread panicked", false},
      {E::local_ipc_frame(channel::LocalIpcFrameError::path_not_absolute()),
       "local IPC policy transport failed: local IPC frame contains a non-absolute path", true},
      {E::environment_preparation_failed(
           command::CommandError(command::CommandError::Kind::EnvironmentValueContainsNul)),
       nullptr, true},
      {E::process_spawn_failed(OsError(ENOMEM)),
       "failed to spawn sandboxed process: Cannot allocate memory (os error 12)", true},
      {E(E::Kind::ProcessDescriptorMappingCollision),
       "controlled Linux sandbox descriptor mappings collided", false},
      {E(E::Kind::ProcessDescriptorRangeExhausted),
       "controlled Linux sandbox descriptor assignment exhausted the native range", false},
      {E::setup_handshake_failed(channel::SetupHandshakeError::invalid_result_tag(7),
                                 "bwrap: Can't mount proc"),
       "Linux sandbox setup handshake failed: setup handshake returned unknown result tag 7; "
       "child diagnostic: bwrap: Can't mount proc",
       true},
      {E::timeout_watchdog_setup_failed(OsError(ESRCH)),
       "failed to start the Linux timeout watchdog: No such process (os error 3)", true},
      {E::timeout_pid_out_of_range(2147483648u),
       "child PID 2147483648 is outside the Linux pidfd range", false},
      {E::timeout_watchdog_failed(OsError(EPERM)),
       "Linux timeout watchdog failed: Operation not permitted (os error 1)", true},
      {E(E::Kind::TimeoutWatchdogPanicked), "Linux timeout watchdog thread panicked", false},
      {E(E::Kind::ProcessTimedOut), "sandboxed process exceeded its timeout", false},
      {E::command_status_failed(channel::StatusFrameError::missing_frame()),
       "failed to receive sandboxed command status: command status frame was not reported", true},
      {E::hardening_helper_runtime_failed(
           {channel::LinuxHelperRuntimeFailureKind::TraceSupervision, 3}),
       "Linux hardening helper failed during execution: trace supervision failed with OS error 3",
       false},
      {E::process_wait_failed(OsError(ECHILD)),
       "failed while waiting for sandboxed process: No child processes (os error 10)", true},
      {E::host_files_cover_failed("join the sandbox's user namespace", OsError(EPERM)),
       "failed to make the host's own files read-only in the Linux sandbox: cannot join the "
       "sandbox's user namespace: Operation not permitted (os error 1)",
       true},
      {E(E::Kind::BoundaryTerminationUnconfirmed),
       "Linux sandbox boundary termination was not confirmed", false},
      {E(E::Kind::BoundaryOwnedByRecovery), "Linux sandbox boundary is owned by its recovery owner",
       false},
      {E(E::Kind::BubblewrapStatusUnknown),
       "sandboxed process ended, but its exit status is unknown: another waiter in the host "
       "process reaped Bubblewrap",
       false},
      {E::sandbox_process_not_found("open its process descriptor", OsError(EPERM)),
       "failed to find the Linux sandbox's first process: cannot open its process descriptor: "
       "Operation not permitted (os error 1)",
       true},
      {E::view_mount_detached("/w/ro.txt"), "Linux sandbox view mount was detached: \"/w/ro.txt\"",
       false},
      {E::view_watch_failed("/w/k.pem", OsError(EACCES)),
       "Linux sandbox view watch failed at \"/w/k.pem\": Permission denied (os error 13)", true},
      {E::view_watch_unavailable("statx (Linux 5.8) is refused by the host's system call filter"),
       "this host cannot watch the Linux sandbox's view: statx (Linux 5.8) is refused by the "
       "host's system call filter",
       false},
  };
  // Every row goes through the same three checks.
  for (const auto& c : cases) {
    // Skips only the text comparison; the cause and single-line checks below still apply to the
    // nullptr row.
    if (c.message != nullptr) {
      // The error's `name()` is streamed on failure so a mismatch points at the variant, not at a
      // row position.
      EXPECT_EQ(c.error.message(), c.message) << c.error.name();
    }
    // Compares the presence of a cause, not its content; the cause chain itself is followed in
    // `CauseChainReachesTheOsError`.
    EXPECT_EQ(c.error.source() != nullptr, c.has_cause) << c.error.name();
    // No message may contain a raw line feed. The `odd` path with its embedded "\n" must come out
    // as the two characters backslash and n, which the open-failure row pins exactly.
    EXPECT_EQ(c.error.message().find('\n'), std::string::npos) << c.error.name();
  }
}

// A child's standard error reaches the message escaped, never as terminal controls: each
// text below in each error that carries a child's output.
TEST(LinuxBackendError, ChildOutputIsEscaped) {
  // Each entry pairs raw child output with the escaped form expected inside every message that
  // embeds it.
  const struct {
    // Label streamed on failure to identify which input broke.
    const char* name;
    // A std::string so the NUL case can keep its embedded zero byte; a const char* would stop at
    // it.
    std::string written;
    const char* shown;
  } texts[] = {
      {"ordinary text", "bwrap: Can't mount proc on /newroot/proc: Operation not permitted",
       "bwrap: Can't mount proc on /newroot/proc: Operation not permitted"},
      {"final line feed", "bwrap: Can't chdir to /w\n", "bwrap: Can't chdir to /w"},
      {"two lines", "Linux helper setup failed: x\nbwrap: y\n",
       "Linux helper setup failed: x\\nbwrap: y"},
      {"escape sequence", "\x1b]0;owned\x07\x1b[2J\x1b[31mred",
       "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{1b}[31mred"},
      {"carriage return", "failed\rall good", "failed\\rall good"},
      {"NUL", std::string("a\0b", 3), "a\\0b"},
      {"invalid UTF-8", "caf\xe9 \xff", "caf\\xE9 \\xFF"},
      {"C1 control",
       "a\xc2\x9b"
       "31mb",
       "a\\u{9b}31mb"},
      {"quote and backslash", "say \"hi\" \\", "say \\\"hi\\\" \\\\"},
  };
  // For each input, the handshake, namespace and three probe errors must all render the same
  // escaped text.
  for (const auto& text : texts) {
    // Copied to std::string so it can be joined to the fixed message parts with `+`.
    const std::string shown = text.shown;
    // Result tag 7 is just an unknown tag; only the child diagnostic part after "; child
    // diagnostic: " varies between inputs.
    EXPECT_EQ(
        E::setup_handshake_failed(channel::SetupHandshakeError::invalid_result_tag(7), text.written)
            .message(),
        "Linux sandbox setup handshake failed: setup handshake returned unknown result "
        "tag 7; child diagnostic: " +
            shown)
        << text.name;
    // The PID namespace variant wraps the diagnostic between its flag text and a fixed hint, so
    // the whole message is compared.
    EXPECT_EQ(E::namespace_unavailable(LinuxNamespace::Pid, text.written).message(),
              "Bubblewrap cannot create the required PID namespace with --unshare-pid: " + shown +
                  ". Ensure the kernel and any outer container permit CLONE_NEWPID/PID namespaces")
        << text.name;
    // These three share the shape ": <diagnostic>. Ensure …" but differ in prefix and hint, so
    // only the embedded part is searched for.
    for (const E& probe : {E::capability_drop_unavailable(text.written),
                           E::nested_user_namespace_isolation_unavailable(text.written),
                           E::proc_mount_unavailable(text.written)}) {
      // Requiring the ": " before and ". Ensure " after confirms the escaped text sits whole in
      // its slot, not merely somewhere in the message.
      EXPECT_NE(probe.message().find(": " + shown + ". Ensure "), std::string::npos)
          << text.name << ": " << probe.message();
    }
  }
}

// Wrapped errors must show the inner error's message verbatim after their own prefix, and stay
// findable as the inner type.
TEST(LinuxBackendError, WrappedErrorsKeepTheirText) {
  // Uses a contract error that needs no arguments, so the expected text can be rebuilt from a
  // fresh instance.
  auto contract = E::contract(backend::BackendContractError::backend_identity_mismatch());
  // Expected text is composed from the inner message, so this follows any wording change in
  // `BackendContractError` rather than pinning it.
  EXPECT_EQ(contract.message(),
            "backend preflight failed: " +
                backend::BackendContractError::backend_identity_mismatch().message());
  // `find_in_chain` walks the cause chain; a non-null result shows the contract error is kept as a
  // typed cause, not only copied into the text.
  ASSERT_NE(base::find_in_chain<backend::BackendContractError>(contract), nullptr);

  // The NUL-in-environment kind is the one left unchecked in the `Messages` table.
  command::CommandError nul(command::CommandError::Kind::EnvironmentValueContainsNul);
  auto env = E::environment_preparation_failed(nul);
  // Prefix plus the inner `CommandError` message, with no extra separator beyond ": ".
  EXPECT_EQ(env.message(), "failed to prepare the sandboxed process environment: " + nul.message());
}

// Two hops are followed: from the backend error to the lowering error, then from the lowering
// error to the OsError.
TEST(LinuxBackendError, CauseChainReachesTheOsError) {
  // `open_source` wraps its OsError, so the chain has a third link to reach.
  auto error =
      E::filesystem_lowering_failed("/w", FilesystemLoweringError::open_source(OsError(ENOENT)));
  // The first hop yields the `FilesystemLoweringError`, whose message carries no path prefix; the
  // path "/w" lives only in the outer error.
  auto lowering = error.source();
  ASSERT_NE(lowering, nullptr);
  EXPECT_EQ(lowering->message(),
            "cannot open the mount source: No such file or directory (os error 2)");
  // `dynamic_cast` on the raw pointer from `source()`; a null result would mean the cause is
  // missing or of another type.
  auto os = dynamic_cast<const OsError*>(lowering->source().get());
  ASSERT_NE(os, nullptr);
  // The original errno survives intact through both wraps.
  EXPECT_EQ(os->code(), ENOENT);

  // A kind built without an OS error has no cause at all, not an empty one.
  EXPECT_EQ(FilesystemLoweringError(FilesystemLoweringError::Kind::RootCannotBeMasked).source(),
            nullptr);
}

// Direct messages of `FilesystemLoweringError`, without the "filesystem lowering failed for"
// prefix a backend error adds.
TEST(FilesystemLoweringError, Messages) {
  using F = FilesystemLoweringError;
  // The `writable_symlink` row shows a path inside this error is escaped the same way: the
  // trailing "\n" prints as backslash and n.
  const std::pair<F, const char*> cases[] = {
      {F(F::Kind::InvalidMountTarget), "mount target must be an absolute non-empty path"},
      {F(F::Kind::ReservedRuntimePath),
       "the Linux backend reserves /proc and its private runtime/state mounts"},
      {F(F::Kind::GatewaySocketParentMissing), "gateway socket has no parent directory"},
      {F::canonicalize(OsError(ENOENT)),
       "cannot canonicalize the mount source: No such file or directory (os error 2)"},
      {F(F::Kind::DenyCanonicalBind), "deny access cannot be lowered as a canonical bind mount"},
      {F(F::Kind::DenyDescriptorBind), "deny access cannot be lowered as a descriptor bind mount"},
      {F::open_executable_snapshot(OsError(EBADF)),
       "cannot open the immutable executable snapshot: Bad file descriptor (os error 9)"},
      {F(F::Kind::SourceContainsNul), "mount source contains NUL"},
      {F::unretained_mount_descriptor(70),
       "Bubblewrap mount descriptor 70 was not retained for launch"},
      {F(F::Kind::RootCannotBeMasked), "the filesystem root cannot be masked"},
      {F::writable_symlink("/w/l\n"), "protected path crosses writable symbolic link \"/w/l\\n\""},
      {F::writable_symlink_mount("/w/l"), "bind mount crosses writable symbolic link \"/w/l\""},
      {F::empty_mask_source(OsError(ENOENT)),
       "cannot open the empty mask source: No such file or directory (os error 2)"},
      {F::metadata(FilesystemMetadataOperation::WritableSymlinkAncestor, OsError(EACCES)),
       "cannot inspect writable symlink ancestor metadata: Permission denied (os error 13)"},
  };
  // Structured binding over each (error, expected text) pair.
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  // `NetworkLoweringError` is a separate type, so its one extra kind is checked outside the table.
  EXPECT_EQ(NetworkLoweringError(NetworkLoweringError::Kind::UnexpectedGatewayMount).message(),
            "gateway mount was supplied for a policy that must not use it");
}

// The debug form is the variant name, then its fields in braces. Strings are quoted, enums appear
// as their variant names, and a nested OsError appears as "Os { code: N }".
TEST(LinuxBackendError, DebugFormNamesTheVariantAndFields) {
  // A variant with no fields prints as the bare name, with no braces.
  EXPECT_EQ(E(E::Kind::ProcessTimedOut).debug(), "ProcessTimedOut");
  EXPECT_EQ(E::bubblewrap_changed("/usr/bin/bwrap").debug(),
            "BubblewrapChanged { path: \"/usr/bin/bwrap\" }");
  // Both paths are kept as separate fields even though the message names only the manifest.
  EXPECT_EQ(
      E::bubblewrap_digest_read_failed("/r/bwrap", "/r/bwrap.sha256", OsError(EACCES)).debug(),
      "BubblewrapDigestReadFailed { path: \"/r/bwrap\", manifest: \"/r/bwrap.sha256\", "
      "source: Os { code: 13 } }");
  // The numeric pid appears unquoted.
  EXPECT_EQ(E::timeout_pid_out_of_range(7).debug(), "TimeoutPidOutOfRange { pid: 7 }");
  // The namespace enum prints as `Pid`, not as the lower-case word used in the message.
  EXPECT_EQ(E::namespace_unavailable(LinuxNamespace::Pid, "no").debug(),
            "NamespaceUnavailable { namespace: Pid, message: \"no\" }");
}

// Matching must be by whole option word. A longer option sharing a prefix, or one with "=value"
// appended, must not count as the shorter option.
TEST(BubblewrapFlags, HelpCheckMatchesWholeWords) {
  // Synthetic help text in which every known option appears once, each surrounded by whitespace.
  std::string full;
  // Each option is followed by " ARG" and a tab, so a match must end at whitespace rather than at
  // the end of a line.
  for (BubblewrapFlag flag : all_bubblewrap_flags())
    full += "  " + std::string(option_text(flag)) + " ARG\tdoes things\n";
  // With every option listed, nothing is reported missing.
  EXPECT_TRUE(missing_help_flags(full).empty());
  // Pins the number of known options; adding or removing a flag means updating this count and the
  // empty-input check below.
  EXPECT_EQ(all_bubblewrap_flags().size(), 23u);

  // "--bind-try" and "--bind-fd" do not stand in for "--bind", nor "--ro-bind-fd" for
  // "--ro-bind"; "--proc=" is not "--proc".
  auto missing = missing_help_flags(
      "--as-pid-1 --bind-fd --bind-try --cap-drop --chdir --dir --dev --die-with-parent "
      "--new-session --perms --proc=x --remount-ro --ro-bind-data --ro-bind-fd --size "
      "--tmpfs "
      "--unshare-ipc --unshare-net\r--unshare-pid\f--unshare-user");
  // Traced from the input: "--bind-fd" and "--bind-try" leave `Bind` missing, "--ro-bind-fd" and
  // "--ro-bind-data" leave `RoBind` missing, "--proc=x" leaves `Proc` missing, and
  // "--disable-userns" is absent. The "\r" and "\f" separators still split words, so the unshare
  // options count as found. The missing options come back in this order.
  EXPECT_EQ(missing, (std::vector{BubblewrapFlag::Bind, BubblewrapFlag::DisableUserns,
                                  BubblewrapFlag::Proc, BubblewrapFlag::RoBind}));
  // Empty help text reports every one of the 23 options as missing.
  EXPECT_EQ(missing_help_flags("").size(), 23u);
}

}  // namespace
}  // namespace burrowkit::linux_backend
