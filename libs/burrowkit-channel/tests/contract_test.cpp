// What the module writes and the helper reads back must be the same texts and sizes.
#include "burrowkit/channel/contract.hpp"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace burrowkit::channel {
namespace {

using Mode = HelperNetworkMode;

TEST(HelperNetworkModeText, EveryModeReadsBackAsItself) {
  const struct {
    Mode mode;
    const char* text;  // null: the variable is left out
    bool gateway;
    bool local_ipc;
  } cases[] = {
      {Mode::Unfiltered, nullptr, false, false},
      {Mode::DirectWithoutUnix, "direct-without-unix", false, false},
      {Mode::DirectWithUnix, "direct-with-unix", false, true},
      {Mode::Disabled, "disabled", false, false},
      {Mode::Proxy, "proxy", true, false},
      {Mode::ProxyWithUnix, "proxy-with-unix", true, true},
  };
  for (const auto& c : cases) {
    const auto text = to_string(c.mode);
    ASSERT_EQ(text.has_value(), c.text != nullptr) << static_cast<int>(c.mode);
    if (text) {
      EXPECT_EQ(*text, c.text);
      EXPECT_EQ(parse_helper_network_mode(*text), c.mode) << *text;
    }
    EXPECT_EQ(uses_gateway(c.mode), c.gateway) << static_cast<int>(c.mode);
    EXPECT_EQ(has_local_ipc_policy(c.mode), c.local_ipc) << static_cast<int>(c.mode);
  }
}

TEST(HelperNetworkModeText, OnlyTheExactBytesNameAMode) {
  // Unfiltered is the variable's absence: no text, not even an empty one, names it.
  for (std::string_view text :
       {std::string_view(""), std::string_view("unfiltered"), std::string_view("none"),
        std::string_view("Proxy"), std::string_view("proxy "), std::string_view(" proxy"),
        std::string_view("proxy\0", 6), std::string_view("proxy-with")}) {
    EXPECT_EQ(parse_helper_network_mode(text), std::nullopt) << text;
  }
}

TEST(ChannelLimits, ALocalIpcPathFitsAUnixSocketAddress) {
  // The helper compares the paths a command connects to and binds with the frame's paths;
  // a longer one could never occur in an address, with its terminating NUL.
  EXPECT_EQ(kMaxLocalIpcPathLength + 1, sizeof(sockaddr_un{}.sun_path));
}

}  // namespace
}  // namespace burrowkit::channel
