/*
 * Tests for the Linux backend: its construction from a resource directory and a PATH search, the
 * sealed snapshots of Bubblewrap and the helper, the capability set and identity, prepare's
 * network checks, environment input selection and the local IPC policy taken from a composed
 * sandbox. The fixture builds one backend per suite that every TEST_F shares, while each
 * standalone TEST builds its own Resources and backends. compose_sandbox turns a requested policy
 * and a ceiling policy into the EffectiveSandbox that prepare and local_ipc_policy_from_sandbox
 * consume.
 */
#include "burrowkit/linux_backend/backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/linux_backend/local_ipc_sandbox.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/test_support/result.hpp"
#include "bwrap_fixture.hpp"

namespace burrowkit::linux_backend {
namespace {

using backend::BackendCapability;
using testing::TempDir;
using testing::write_file;
using K = LinuxBackendError::Kind;

using test_support::ok;

// A resource directory with a helper (any executable will do for construction), taken
// for the files a build shipped along with a copy of the system's Bubblewrap.
struct Resources {
  TempDir dir;
  // The helper is a shell script that exits 0, so it can be executed but does nothing.
  Resources() { write_file(dir / "burrowkit-linux-helper", "#!/bin/sh\nexit 0\n"); }
  LinuxBackendConfig config() const {
    LinuxBackendConfig config(dir.path(), dir / "burrowkit-linux-helper");
    // The digests are computed from the files as they are at test time, so the config always
    // matches the system Bubblewrap and the script written above.
    config.resource_digests = {testing::hex_digest_of_file("/usr/bin/bwrap"),
                               testing::hex_digest_of_file(dir / "burrowkit-linux-helper")};
    return config;
  }
};

// The first field is the search string; elsewhere it is std::nullopt, which the test for a missing
// PATH uses to force the resource copy.
bwrap::PathSearch system_path() { return {"/usr/bin:/bin", "/"}; }

// Building a backend runs sixteen Bubblewrap probes: the tests share one where they can.
class LinuxBackendTest : public ::testing::Test {
 protected:
  // Raw pointers let the backend outlive individual tests and be built only once per suite.
  static void SetUpTestSuite() {
    resources_ = new Resources();
    backend_ = new LinuxBackend(ok(LinuxBackend::create(resources_->config(), system_path())));
  }
  // Deleted in reverse order of creation, so the backend goes before the temporary directory that
  // holds its helper.
  static void TearDownTestSuite() {
    delete backend_;
    delete resources_;
  }
  static Resources* resources_;
  static LinuxBackend* backend_;
};

// Both stay null until SetUpTestSuite runs.
Resources* LinuxBackendTest::resources_ = nullptr;
LinuxBackend* LinuxBackendTest::backend_ = nullptr;

TEST_F(LinuxBackendTest, PinsTheSystemBubblewrapAndTheHelper) {
  const LinuxBackend& backend = *backend_;
  EXPECT_EQ(backend.bubblewrap_path(), "/usr/bin/bwrap");
  EXPECT_EQ(backend.helper_path(), resources_->dir / "burrowkit-linux-helper");
  // This expects a host kernel that offers process descriptors.
  EXPECT_TRUE(backend.pidfd_timeouts());
  // Each snapshot must be a valid descriptor carrying exactly these four seals, no more and no
  // fewer.
  for (const SharedFd* snapshot : {&backend.bubblewrap_snapshot(), &backend.helper_snapshot()}) {
    ASSERT_TRUE(*snapshot && (*snapshot)->valid());
    EXPECT_EQ(::fcntl((*snapshot)->get(), F_GET_SEALS),
              F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  // Reading through the snapshot descriptor gives the same digest as the file on disk, so the
  // snapshot holds the pinned binary's bytes.
  EXPECT_EQ(bwrap::sha256_file_handle(backend.bubblewrap_snapshot()->get()),
            testing::hex_digest_of_file("/usr/bin/bwrap"));
  // A config that never sets a timeout gets 300 seconds.
  EXPECT_EQ(backend.config().default_timeout, (command::Duration{300, 0}));
}

TEST_F(LinuxBackendTest, CapabilitiesWithProcessDescriptors) {
  auto set = backend_->capabilities();
  // An exact count: adding or removing any capability changes this number.
  EXPECT_EQ(set.size(), 35u);
  EXPECT_TRUE(set.supports(BackendCapability::TimeoutBackendDefault));
  EXPECT_TRUE(set.supports(BackendCapability::TimeoutLimit));
  for (auto never :
       {BackendCapability::FilesystemExternal, BackendCapability::FilesystemExecutableMapping,
        BackendCapability::NetworkExternal, BackendCapability::NetworkWindowsNamedPipeRules}) {
    EXPECT_FALSE(set.supports(never)) << backend::debug_name(never);
  }
  // A second query returns an equal set, so capabilities do not change between calls.
  EXPECT_EQ(backend_->capabilities(), set);
}

TEST_F(LinuxBackendTest, IdentityIsPerInstance) {
  // A second backend built from the same config and search still gets its own identity.
  auto other = ok(LinuxBackend::create(resources_->config(), system_path()));
  EXPECT_EQ(backend_->identity(), backend_->identity());
  EXPECT_NE(other.identity(), backend_->identity());
}

compose::EffectiveSandbox compose_sandbox(const policy::SandboxPolicy& requested,
                                          const policy::SandboxPolicy& ceiling_policy) {
  // The request inherits the core environment and the ceiling inherits all of it, so the requested
  // environment always fits under the ceiling.
  static const command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  static const command::EnvironmentSpec ceiling_environment =
      command::EnvironmentSpec::inherit_all();
  auto ceiling = compose::PolicyCeiling::create(ceiling_policy, ceiling_environment);
  auto request = compose::CompositionRequest::create(requested, environment, ceiling);
  return ok(compose::compose(std::move(request)));
}

// A domain rule makes the policy proxy-routed; the caller picks the Unix socket mode.
policy::NetworkPolicy proxied(policy::UnixSocketMode unix_mode) {
  auto network =
      ok(policy::NetworkPolicy::enabled().with_domain("example.com", policy::NetworkAccess::Allow));
  network.unix_socket_mode = unix_mode;
  return network;
}

TEST_F(LinuxBackendTest, PrepareRefusesProxyRoutingWithoutSocketIsolation) {
  const auto request =
      command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")));
  const auto context = ok(policy::PathResolutionContext::create().with_current_directory("/"));
  const policy::FilesystemPolicy fs = policy::FilesystemPolicy::unrestricted();
  struct Case {
    const char* what;
    policy::NetworkPolicy network;
    std::optional<std::string> message;
  };
  // The table shows the rule: once networking is proxy-routed (domain rules, or local addresses
  // left restricted), sockets must be restricted to paths or denied, while disabled or direct
  // networking accepts any socket mode.
  const Case cases[] = {
      {"network disabled", policy::NetworkPolicy::disabled(), std::nullopt},
      {"direct: no domain rules, local network allowed, sockets allowed",
       [] {
         auto n = policy::NetworkPolicy::enabled();
         n.local_network_access = true;
         n.unix_socket_mode = policy::UnixSocketMode::Enabled;
         return n;
       }(),
       std::nullopt},
      {"local addresses restricted, sockets allowed",
       [] {
         auto n = policy::NetworkPolicy::enabled();
         n.unix_socket_mode = policy::UnixSocketMode::Enabled;
         return n;
       }(),
       "Linux backend cannot enforce this network policy combination: proxy-routed Linux "
       "networking requires pathname Unix socket isolation"},
      {"domain rules, sockets restricted to a path",
       [] {
         auto n = ok(proxied(policy::UnixSocketMode::Restricted)
                         .with_unix_socket("/run/a.sock", policy::NetworkAccess::Allow));
         n.unix_socket_mode = policy::UnixSocketMode::Restricted;
         return n;
       }(),
       std::nullopt},
      {"domain rules, sockets allowed", proxied(policy::UnixSocketMode::Enabled),
       "Linux backend cannot enforce this network policy combination: proxy-routed Linux "
       "networking requires pathname Unix socket isolation"},
      {"domain rules, sockets denied", proxied(policy::UnixSocketMode::Disabled), std::nullopt},
  };
  for (const auto& c : cases) {
    // The same policy serves as both request and ceiling, so composition narrows nothing and only
    // prepare's own checks decide.
    policy::SandboxPolicy policy{fs, c.network};
    auto sandbox = compose_sandbox(policy, policy);
    auto prepared = backend_->prepare(request, sandbox, context);
    if (!c.message) {
      // gtest streams the message only on failure, so error() is read only when prepare has
      // failed.
      EXPECT_TRUE(prepared) << c.what << ": " << prepared.error().message();
    } else {
      ASSERT_FALSE(prepared) << c.what;
      EXPECT_EQ(prepared.error().message(), *c.message) << c.what;
      EXPECT_EQ(prepared.error().kind(), K::UnsupportedNetworkCombination);
    }
  }

  // A contract failure is wrapped whole.
  const auto relative = ok(policy::PathResolutionContext::create().with_current_directory("/"));
  // A request with a one-second limit prepares against a disabled-network sandbox.
  auto bad = command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")))
                 .with_timeout(command::TimeoutPolicy::limit({1, 0}));
  policy::SandboxPolicy open{fs, policy::NetworkPolicy::disabled()};
  auto sandbox = compose_sandbox(open, open);
  EXPECT_TRUE(backend_->prepare(bad, sandbox, relative));
  // The empty environment differs from the inherit_core environment the sandbox was composed with,
  // and prepare refuses it as a Contract error with the preflight prefix.
  auto wrong_env = command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")))
                       .with_environment(command::EnvironmentSpec::empty());
  auto refused = backend_->prepare(wrong_env, sandbox, relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Contract);
  EXPECT_TRUE(refused.error().message().starts_with("backend preflight failed: "));
}

// A prepared request borrows the command request and the sandbox, so `prepare`
// refuses temporaries at compile time.
template <class Request, class Sandbox>
concept Preparable = requires(const LinuxBackend& backend, Request&& r, Sandbox&& s,
                              const policy::PathResolutionContext& runtime) {
  // The concept holds only if prepare can be called with these exact argument categories.
  backend.prepare(std::forward<Request>(r), std::forward<Sandbox>(s), runtime);
};
static_assert(Preparable<const command::CommandRequest&, const compose::EffectiveSandbox&>);
static_assert(Preparable<command::CommandRequest&, compose::EffectiveSandbox&>);
// A temporary request is rejected even when the sandbox is an lvalue; the next line checks the
// same for a temporary sandbox.
static_assert(!Preparable<command::CommandRequest, const compose::EffectiveSandbox&>);
static_assert(!Preparable<const command::CommandRequest&, compose::EffectiveSandbox>);

TEST(LinuxBackendConstruction, ResourceDirectoryMustBeADirectory) {
  Resources resources;
  // A path that does not exist and a path that names a regular file both give the same not-found
  // message.
  for (const std::string& dir :
       {resources.dir / "missing", resources.dir / "burrowkit-linux-helper"}) {
    LinuxBackendConfig config(dir, resources.dir / "burrowkit-linux-helper");
    auto backend = LinuxBackend::create(std::move(config), system_path());
    ASSERT_FALSE(backend) << dir;
    EXPECT_EQ(backend.error().message(), "Burrowkit Linux resource directory was not found");
  }
}

TEST(LinuxBackendConstruction, MissingHelperIsRefused) {
  Resources resources;
  // The resource directory is valid; only the helper path names nothing.
  LinuxBackendConfig config(resources.dir.path(), resources.dir / "no-helper");
  auto backend = LinuxBackend::create(std::move(config), system_path());
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().message(), "Burrowkit Linux hardening helper was not found");
}

TEST(LinuxBackendConstruction, ResourceCopyIsUsedWhenPathHasNone) {
  Resources resources;
  // With no PATH to search, the copy beside the resources is used, checked against its sidecar
  // digest file written in "digest  name" form.
  std::filesystem::copy_file("/usr/bin/bwrap", resources.dir / "bwrap");
  write_file(resources.dir / "bwrap.sha256",
             testing::hex_digest_of_file("/usr/bin/bwrap") + "  bwrap\n", 0644);
  auto backend = LinuxBackend::create(resources.config(), {std::nullopt, "/"});
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ(backend->bubblewrap_path(), resources.dir / "bwrap");

  // A sidecar digest that differs from the copy's actual digest stops creation with
  // BubblewrapDigestMismatch.
  write_file(resources.dir / "bwrap.sha256", std::string(64, '0') + "\n", 0644);
  auto mismatch = LinuxBackend::create(resources.config(), {std::nullopt, "/"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), K::BubblewrapDigestMismatch);
}

TEST(LinuxBackendConstruction, ALaterBackendOnTheSameBubblewrapRunsNoProbe) {
  Resources resources;
  // The fake Bubblewrap appends to the log on every probe, so probes() counts the probes run so
  // far.
  testing::CountingBwrap fake{resources.dir / "log"};
  write_file(resources.dir / "host/bwrap", fake.script());
  const bwrap::PathSearch search{resources.dir / "host", "/"};
  auto first = ok(LinuxBackend::create(resources.config(), search));
  ASSERT_EQ(fake.probes(), testing::kProbesPerPinning);
  // A second backend on the unchanged file runs no probes but still gets its own snapshot
  // descriptor.
  auto second = ok(LinuxBackend::create(resources.config(), search));
  EXPECT_EQ(fake.probes(), testing::kProbesPerPinning);
  EXPECT_EQ(second.bubblewrap_path(), resources.dir / "host/bwrap");
  EXPECT_NE(second.bubblewrap_snapshot()->get(), first.bubblewrap_snapshot()->get());

  // Moving the modification time forward one second makes the next creation probe again, so the
  // probe count doubles.
  std::filesystem::last_write_time(
      resources.dir / "host/bwrap",
      std::filesystem::last_write_time(resources.dir / "host/bwrap") + std::chrono::seconds(1));
  ok(LinuxBackend::create(resources.config(), search));
  EXPECT_EQ(fake.probes(), 2 * testing::kProbesPerPinning);
}

TEST(LinuxBackendConfig, DefaultTimeoutMustBePositive) {
  // A zero duration is refused, while one nanosecond, the smallest positive value, is accepted and
  // leaves the gateway at its default.
  auto zero = LinuxBackendConfig("/r", "/r/h").with_default_timeout({0, 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "default command timeout must be greater than zero");
  auto one_nanosecond = LinuxBackendConfig("/r", "/r/h").with_default_timeout({0, 1});
  ASSERT_TRUE(one_nanosecond);
  EXPECT_EQ(one_nanosecond->default_timeout, (command::Duration{0, 1}));
  EXPECT_EQ(one_nanosecond->gateway, proxy::GatewayConfig());
}

TEST(LinuxBackendEnvironment, BasesSelectHostVariables) {
  using B = command::EnvironmentBase;
  // The host list holds case variants and a name with a non-ASCII byte, to show that Core matches
  // names exactly: "path" and "TMP\xff" are dropped, and only HOME and PATH survive.
  const std::vector<std::pair<std::string, std::string>> host = {
      {"PATH", "/usr/bin"}, {"path", "/lower"}, {"HOME", "/root"},
      {"EDITOR", "vi"},     {"Editor", "ed"},   {"TMP\xff", "x"}};
  auto core = ok(environment_input_from(B::Core, host));
  EXPECT_EQ(core.base, B::Core);
  EXPECT_EQ(core.variables,
            (std::map<std::string, std::string>{{"HOME", "/root"}, {"PATH", "/usr/bin"}}));

  // The later of two names equal but for case replaces the earlier, spelling included.
  auto all = ok(environment_input_from(B::All, {{"EDITOR", "vi"}, {"Editor", "ed"}, {"A", "1"}}));
  EXPECT_EQ(all.variables, (std::map<std::string, std::string>{{"A", "1"}, {"Editor", "ed"}}));

  // None keeps no variables, whatever the host offers.
  auto none = ok(environment_input_from(B::None, host));
  EXPECT_TRUE(none.variables.empty());
  EXPECT_EQ(none.base, B::None);

  // A value with an embedded NUL byte cannot be passed on, so All fails with
  // EnvironmentPreparationFailed.
  auto nul = environment_input_from(B::All, {{"A", std::string("x\0y", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), K::EnvironmentPreparationFailed);
  EXPECT_TRUE(
      nul.error().message().starts_with("failed to prepare the sandboxed process environment: "));
  // A core name with a bad value fails too; a bad value outside the core names does not.
  EXPECT_FALSE(environment_input_from(B::Core, {{"HOME", std::string("\0", 1)}}));
  EXPECT_TRUE(environment_input_from(B::Core, {{"OTHER", std::string("\0", 1)}}));
}

TEST(LinuxBackendEnvironment, ReadsTheProcessEnvironment) {
  ::setenv("BURROWKIT_LINUX_TEST_VARIABLE", "v=1", 1);
  Resources resources;
  auto backend = ok(LinuxBackend::create(resources.config(), system_path()));
  auto all = ok(backend.environment_input(command::EnvironmentBase::All));
  EXPECT_EQ(all.variables.at("BURROWKIT_LINUX_TEST_VARIABLE"), "v=1");
  auto core = ok(backend.environment_input(command::EnvironmentBase::Core));
  // The variable is not a core name, so Core leaves it out.
  EXPECT_FALSE(core.variables.contains("BURROWKIT_LINUX_TEST_VARIABLE"));
  ::unsetenv("BURROWKIT_LINUX_TEST_VARIABLE");
}

}  // namespace
}  // namespace burrowkit::linux_backend

namespace burrowkit::linux_backend {
namespace {

policy::NetworkPolicy sockets(policy::UnixSocketMode mode,
                              std::vector<std::pair<const char*, policy::NetworkAccess>> rules) {
  // Local network access is allowed, so only the socket mode and rules shape the result.
  auto network = policy::NetworkPolicy::enabled();
  network.local_network_access = true;
  network.unix_socket_mode = mode;
  // Rules are added in order, each call taking the policy by move and handing it back.
  for (auto [path, access] : rules) network = ok(std::move(network).with_unix_socket(path, access));
  return network;
}

// The policy model's sandbox reaches the shared decision through its two network halves.
TEST(LocalIpcPolicyFromSandbox, ReadsBothNetworkHalves) {
  using M = policy::UnixSocketMode;
  using A = policy::NetworkAccess;
  const policy::FilesystemPolicy fs = policy::FilesystemPolicy::unrestricted();
  // The request allows both sockets, while the ceiling denies b; the composed result puts a in the
  // first list and b in the second.
  policy::SandboxPolicy requested{
      fs, sockets(M::Restricted, {{"/run/a.sock", A::Allow}, {"/run/b.sock", A::Allow}})};
  policy::SandboxPolicy ceiling{fs, sockets(M::Enabled, {{"/run/b.sock", A::Deny}})};
  auto policy = local_ipc_policy_from_sandbox(compose_sandbox(requested, ceiling));
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, (channel::LocalIpcPolicy{{"/run/a.sock"}, {"/run/b.sock"}, false}));

  // Enabled sockets with no rules give no local IPC policy at all.
  policy::SandboxPolicy open{fs, sockets(M::Enabled, {})};
  auto none = local_ipc_policy_from_sandbox(compose_sandbox(open, open));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace burrowkit::linux_backend
