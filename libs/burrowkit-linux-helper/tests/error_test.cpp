// The helper's failure texts are what the module's user reads, and the chain of causes is
// where the frames take their error number from.
#include "burrowkit/helper/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace burrowkit::helper {
namespace {

using Op = LinuxHardeningOperation;
using BridgeOp = LinuxBridgeOperation;

// Each row pairs an error with its full text. Nested IoErrors render as the system's error text
// followed by "(os error N)". The trace status is shown in decimal: 0x57f = 1407. The two
// IntParseError kinds render as "invalid digit found in string" and "number too large to fit in
// target type".
TEST(HardeningErrorText, EachVariantRendersItsFixedText) {
  const struct {
    LinuxHardeningError error;
    const char* text;
  } cases[] = {
      {LinuxHardeningError::missing_environment("BURROWKIT_LINUX_HELPER_AUTH_FD"),
       "missing helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD"},
      {LinuxHardeningError::invalid_environment("BURROWKIT_LINUX_HELPER_AUTH_FD",
                                                IntParseError(IntParseError::Kind::InvalidDigit)),
       "invalid helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD: invalid digit "
       "found in string"},
      {LinuxHardeningError::invalid_environment_encoding("BURROWKIT_LINUX_HELPER_AUTH_FD"),
       "helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD is not valid Unicode"},
      {LinuxHardeningError::authentication_descriptor_too_low(2),
       "authentication descriptor 2 must be above the standard streams"},
      {LinuxHardeningError::authentication_peer_query(IoError::from_errno(ENOTSOCK)),
       "authentication descriptor is not a Unix socket: Socket operation on non-socket (os "
       "error 88)"},
      {LinuxHardeningError::authentication_peer_credentials_truncated(),
       "authentication peer credentials were truncated"},
      {LinuxHardeningError::authentication_peer_inside_namespace(),
       "authentication peer is inside the sandbox namespace"},
      {LinuxHardeningError::authentication_peer_not_live(),
       "authentication peer is not a live host-side peer"},
      {LinuxHardeningError::parent_exited_during_hardening(),
       "sandbox parent exited during hardening"},
      {LinuxHardeningError::authentication_token_mismatch(), "authentication token mismatch"},
      {LinuxHardeningError::unknown_network_mode("Proxy"), "unknown network hardening mode Proxy"},
      {LinuxHardeningError::missing_gateway_socket(), "missing gateway socket"},
      {LinuxHardeningError::relative_gateway_socket("run/gateway.sock"),
       "gateway socket must be absolute: run/gateway.sock"},
      {LinuxHardeningError::missing_gateway_connection_limit(), "missing gateway connection limit"},
      {LinuxHardeningError::invalid_gateway_connection_limit_encoding(),
       "gateway connection limit is not valid Unicode"},
      {LinuxHardeningError::invalid_gateway_connection_limit(
           IntParseError(IntParseError::Kind::PosOverflow)),
       "invalid gateway connection limit: number too large to fit in target type"},
      {LinuxHardeningError::zero_gateway_connection_limit(),
       "gateway connection limit must be non-zero"},
      {LinuxHardeningError::operation(Op::TraceMemory, IoError::from_errno(EIO)),
       "Linux trace memory failed: Input/output error (os error 5)"},
      {LinuxHardeningError::operation(Op::BridgeTokenRead, IoError::unexpected_end()),
       "Linux bridge token failed: unexpected end of file"},
      {LinuxHardeningError::seccomp_build(SeccompBuildError::unsupported_architecture("arm")),
       "Linux seccomp filter build failed: unsupported Linux seccomp architecture arm"},
      {LinuxHardeningError::invalid_setup_release(), "invalid setup release token"},
      {LinuxHardeningError::status_write(IoError::from_errno(EPIPE)),
       "sandbox command status write failed: Broken pipe (os error 32)"},
      {LinuxHardeningError::command_start(IoError::from_errno(ENOENT)),
       "sandbox command start failed: No such file or directory (os error 2)"},
      {LinuxHardeningError::unexpected_trace_status(12, 0x57f),
       "traced command 12 produced unexpected wait status 1407"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// These names fill the "Linux <name> failed" texts; for example, TraceMemory gives "Linux trace
// memory failed" in the cases above.
TEST(HardeningErrorText, OperationNamesEveryStep) {
  const std::pair<Op, const char*> cases[] = {
      {Op::ParentDeathSignal, "parent-death signal"},
      {Op::Dumpability, "dumpability"},
      {Op::CoreDumpLimit, "core-dump limit"},
      {Op::NoNewPrivileges, "no-new-privileges"},
      {Op::KeyringIsolation, "session-keyring isolation"},
      {Op::SetupReady, "setup-ready marker"},
      {Op::BridgeTokenRead, "bridge token"},
      {Op::AuthenticationTokenRead, "authentication token"},
      {Op::SetupRelease, "setup-release marker"},
      {Op::CloseOnExec, "close-on-exec"},
      {Op::TraceWait, "trace wait"},
      {Op::TraceSetOptions, "trace options"},
      {Op::TraceContinue, "trace continue"},
      {Op::TraceRegisters, "trace registers"},
      {Op::TraceMemory, "trace memory"},
      {Op::CommandWait, "command wait"},
      {Op::WorkingDirectory, "working directory"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(to_string(op), text);
}

// A bridge that cannot bind nests three texts, and the bind's errno is found down the chain.
TEST(HardeningErrorChain, BridgeBindFailureNestsItsTextsAndKeepsTheErrno) {
  // The message joins "gateway bridge failed: " with the bridge's own text, which in turn joins
  // "bind loopback listener failed: " with the IoError. first_os_error walks down this chain to
  // errno 98. debug() shows the variant name, with the inner message quoted as its source.
  auto error = LinuxHardeningError::gateway_bridge(
      LinuxBridgeError::operation(BridgeOp::BindListener, IoError::from_errno(EADDRINUSE)));
  EXPECT_EQ(error.message(),
            "gateway bridge failed: bind loopback listener failed: Address already in use (os "
            "error 98)");
  EXPECT_EQ(first_os_error(error), EADDRINUSE);
  EXPECT_EQ(error.debug(),
            "GatewayBridge { source: \"bind loopback listener failed: Address already in use (os "
            "error 98)\" }");
}

// Only a cause built from an errno yields a number. unexpected_end and variants with no IoError
// give nullopt, while a seccomp rule error and a trace operation pass their errno up through the
// wrapper.
TEST(HardeningErrorChain, FailuresWithoutAnOsErrorCarryNoNumber) {
  EXPECT_EQ(first_os_error(LinuxHardeningError::unknown_network_mode("x")), std::nullopt);
  EXPECT_EQ(first_os_error(
                LinuxHardeningError::operation(Op::BridgeTokenRead, IoError::unexpected_end())),
            std::nullopt);
  EXPECT_EQ(first_os_error(LinuxHardeningError::seccomp_build(
                SeccompBuildError::rule(IoError::from_errno(EINVAL)))),
            EINVAL);
  EXPECT_EQ(first_os_error(
                LinuxHardeningError::operation(Op::TraceRegisters, IoError::from_errno(ESRCH))),
            ESRCH);
}

// IoError::other renders its own text with no "(os error N)" suffix, as the read-ready-port row
// shows. EAGAIN renders as errno 11.
TEST(BridgeErrorText, EachVariantRendersItsFixedText) {
  EXPECT_EQ(LinuxBridgeError::parent_exited().message(),
            "gateway bridge parent exited before startup");
  EXPECT_EQ(LinuxBridgeError::startup_timed_out().message(), "gateway bridge startup timed out");
  EXPECT_EQ(LinuxBridgeError::zero_port().message(), "gateway bridge returned port zero");
  EXPECT_EQ(LinuxBridgeError::relay_panicked().message(), "gateway bridge relay worker panicked");
  EXPECT_EQ(LinuxBridgeError::fork(IoError::from_errno(EAGAIN)).message(),
            "gateway bridge fork failed: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(LinuxBridgeError::operation(BridgeOp::ReadReadyPort,
                                        IoError::other("bridge child closed the readiness pipe"))
                .message(),
            "read ready port failed: bridge child closed the readiness pipe");
}

// SeccompApplyError's first argument is placed between "installing the" and "seccomp filter
// failed".
TEST(SeccompErrorText, BuildAndApplyTexts) {
  EXPECT_EQ(SeccompBuildError::filter(IoError::from_errno(ENOMEM)).message(),
            "seccomp filter construction failed: Cannot allocate memory (os error 12)");
  EXPECT_EQ(SeccompBuildError::bpf_conversion(IoError::from_errno(EINVAL)).message(),
            "seccomp BPF conversion failed: Invalid argument (os error 22)");
  EXPECT_EQ(SeccompApplyError("local IPC policy", IoError::from_errno(EACCES)).message(),
            "installing the local IPC policy seccomp filter failed: Permission denied (os error "
            "13)");
}

}  // namespace
}  // namespace burrowkit::helper
