// The pure parts of a launch's command line and environment.
#include "burrowkit/linux_backend/launch_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::linux_backend {
namespace {

using Mode = channel::HelperNetworkMode;
using Strings = std::vector<std::string>;

// Builds Enabled-mode requirements whose flags run domain, local, resolved, isolation, rules, deny
// and all default to false, so a call names only the leading flags it needs: enabled(false, false,
// false, true) sets only local_ipc_isolation.
compose::NetworkRequirements enabled(bool domain = false, bool local = false, bool resolved = false,
                                     bool isolation = false, bool rules = false,
                                     bool deny = false) {
  compose::NetworkRequirements needs;
  needs.mode = policy::NetworkMode::Enabled;
  needs.domain_rules = domain;
  needs.local_address_restrictions = local;
  needs.resolved_targets = resolved;
  needs.local_ipc_isolation = isolation;
  needs.local_ipc_rules = rules;
  needs.local_ipc_deny_rules = deny;
  return needs;
}

// Each case pairs requirements with the expected helper mode, its string form, whether the mode
// uses the gateway and whether it unshares the network. In this table only the two proxy modes use
// the gateway, and only they and Disabled unshare the network.
TEST(LaunchPlan, NetworkModes) {
  compose::NetworkRequirements disabled;
  disabled.mode = policy::NetworkMode::Disabled;
  struct Case {
    const char* name;
    compose::NetworkRequirements needs;
    Mode mode;
    const char* value;  // null: not set
    bool gateway;
    bool unshare_net;
  };
  const Case cases[] = {
      {"plain", enabled(), Mode::Unfiltered, nullptr, false, false},
      {"isolation", enabled(false, false, false, true), Mode::DirectWithoutUnix,
       "direct-without-unix", false, false},
      {"socket rules", enabled(false, false, false, true, true), Mode::DirectWithUnix,
       "direct-with-unix", false, false},
      {"socket deny rules", enabled(false, false, false, false, false, true), Mode::DirectWithUnix,
       "direct-with-unix", false, false},
      {"disabled", disabled, Mode::Disabled, "disabled", false, true},
      {"domains", enabled(true, false, false, true), Mode::Proxy, "proxy", true, true},
      {"local addresses", enabled(false, true, false, true), Mode::Proxy, "proxy", true, true},
      {"resolved targets with rules", enabled(false, false, true, false, true), Mode::ProxyWithUnix,
       "proxy-with-unix", true, true},
  };
  for (const Case& c : cases) {
    auto mode = helper_network_mode(c.needs);
    ASSERT_TRUE(mode) << c.name;
    EXPECT_EQ(*mode, c.mode) << c.name;
    const auto value = channel::to_string(*mode);
    // Unfiltered has no string form, so to_string gives an empty optional and that case holds
    // nullptr; every other mode must have one.
    EXPECT_EQ(value.has_value(), c.value != nullptr) << c.name;
    if (value && c.value) {
      EXPECT_EQ(*value, c.value) << c.name;
    }
    EXPECT_EQ(channel::uses_gateway(*mode), c.gateway) << c.name;
    EXPECT_EQ(isolates_network(*mode), c.unshare_net) << c.name;
  }
  // Domain rules with neither isolation nor socket rules cannot be routed through the proxy and
  // are refused with this message. The "resolved targets with rules" case shows that socket rules
  // alone, without the isolation flag, are enough to allow a proxy mode.
  auto unprotected = helper_network_mode(enabled(true));
  ASSERT_FALSE(unprotected);
  EXPECT_EQ(unprotected.error().message(),
            "Linux backend cannot enforce this network policy combination: proxy-routed Linux "
            "networking requires pathname Unix socket isolation");
  // External mode is not mapped to any helper mode; it fails with the UnsupportedCapability kind.
  compose::NetworkRequirements external;
  external.mode = policy::NetworkMode::External;
  auto refused = helper_network_mode(external);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LinuxBackendError::Kind::UnsupportedCapability);
}

// The non-isolating list is fixed, and the isolating one is the same list with "--unshare-net"
// appended last, so order matters in both.
TEST(LaunchPlan, NamespaceArguments) {
  const Strings base = {"--die-with-parent", "--new-session", "--unshare-user",
                        "--unshare-pid",     "--unshare-ipc", "--as-pid-1",
                        "--cap-drop",        "ALL",           "--disable-userns"};
  EXPECT_EQ(namespace_args(false), base);
  Strings isolated = base;
  isolated.push_back("--unshare-net");
  EXPECT_EQ(namespace_args(true), isolated);
}

// Repeated slashes, "." components and a trailing slash still name the helper. A longer final name
// does not, and neither does a ".." path, even one that would resolve to the helper.
TEST(LaunchPlan, HelperPathCollision) {
  for (const char* program :
       {"/dev/.burrowkit-runtime/helper", "//dev/.burrowkit-runtime//helper",
        "/dev/.burrowkit-runtime/helper/", "/dev/./.burrowkit-runtime/./helper"}) {
    EXPECT_TRUE(names_helper_path(program)) << program;
  }
  for (const char* program : {"helper", "/dev/.burrowkit-runtime/helper2",
                              "/dev/.burrowkit-runtime/../.burrowkit-runtime/helper"}) {
    EXPECT_FALSE(names_helper_path(program)) << program;
  }
}

// The auth fd entry always comes first. The hardening flag appears when the third argument is true
// or the mode is Disabled. With Disabled and false, UNRESTRICTED_FILESYSTEM is added too.
// Unfiltered adds no network-mode entry. Only gateway modes add the socket path and the limit,
// taken from the last argument (32 gives LIMIT=32).
TEST(LaunchPlan, HelperEnvironment) {
  EXPECT_EQ(helper_environment(67, Mode::Unfiltered, false, 128),
            Strings{"BURROWKIT_LINUX_HELPER_AUTH_FD=67"});
  EXPECT_EQ(helper_environment(65, Mode::Unfiltered, true, 128),
            (Strings{"BURROWKIT_LINUX_HELPER_AUTH_FD=65", "BURROWKIT_LINUX_HARDENING_REQUIRED=1"}));
  // A hardened run in the host's own filesystem says so: no set-id file program there.
  EXPECT_EQ(helper_environment(65, Mode::Disabled, false, 128),
            (Strings{"BURROWKIT_LINUX_HELPER_AUTH_FD=65", "BURROWKIT_LINUX_HARDENING_REQUIRED=1",
                     "BURROWKIT_LINUX_UNRESTRICTED_FILESYSTEM=1",
                     "BURROWKIT_LINUX_NETWORK_MODE=disabled"}));
  EXPECT_EQ(helper_environment(65, Mode::Disabled, true, 128),
            (Strings{"BURROWKIT_LINUX_HELPER_AUTH_FD=65", "BURROWKIT_LINUX_HARDENING_REQUIRED=1",
                     "BURROWKIT_LINUX_NETWORK_MODE=disabled"}));
  EXPECT_EQ(helper_environment(66, Mode::ProxyWithUnix, true, 32),
            (Strings{"BURROWKIT_LINUX_HELPER_AUTH_FD=66", "BURROWKIT_LINUX_HARDENING_REQUIRED=1",
                     "BURROWKIT_LINUX_NETWORK_MODE=proxy-with-unix",
                     "BURROWKIT_LINUX_GATEWAY_SOCKET=/dev/.burrowkit-runtime/network/gateway.sock",
                     "BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT=32"}));
}

// Whatever the module sets for the helper, the helper takes out of the command's
// environment: a name missing from that list would reach the command.
TEST(LaunchPlan, HelperEnvironmentStaysWithTheHelper) {
  // All six modes are covered, each with both filesystem settings, so every variable
  // helper_environment can emit is checked against the list.
  for (Mode mode : {Mode::Unfiltered, Mode::DirectWithoutUnix, Mode::DirectWithUnix, Mode::Disabled,
                    Mode::Proxy, Mode::ProxyWithUnix}) {
    for (bool restricted : {true, false}) {
      for (const std::string& entry : helper_environment(64, mode, restricted, 8)) {
        // The name is the text before the first '='. An entry without '=' gives npos, and substr
        // then keeps the whole entry.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        EXPECT_NE(std::ranges::find(channel::kHelperVariables, name),
                  std::end(channel::kHelperVariables))
            << entry;
      }
    }
  }
}

}  // namespace
}  // namespace burrowkit::linux_backend
