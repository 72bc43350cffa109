/*
 * Maps each network mode to and from the text of its variable, and sorts modes by whether they
 * route through the gateway and whether they carry a local IPC policy; the single table kModeTexts
 * backs both directions, so a row added there is understood by both.
 */
#include "burrowkit/channel/contract.hpp"

namespace burrowkit::channel {

namespace {

struct ModeText {
  HelperNetworkMode mode;
  std::string_view text;
};

// Unfiltered has no text: the variable is left out.
constexpr ModeText kModeTexts[] = {
    {HelperNetworkMode::DirectWithoutUnix, "direct-without-unix"},
    {HelperNetworkMode::DirectWithUnix, "direct-with-unix"},
    {HelperNetworkMode::Disabled, "disabled"},
    {HelperNetworkMode::Proxy, "proxy"},
    {HelperNetworkMode::ProxyWithUnix, "proxy-with-unix"},
};

}  // namespace

// A linear search of kModeTexts; Unfiltered has no row, so it gives nullopt, as does any value
// outside the enum.
std::optional<std::string_view> to_string(HelperNetworkMode mode) {
  for (const auto& row : kModeTexts) {
    if (row.mode == mode) return row.text;
  }
  return std::nullopt;
}

// Exact, case-sensitive match against the table; no text yields Unfiltered, and unknown or empty
// text gives nullopt.
std::optional<HelperNetworkMode> parse_helper_network_mode(std::string_view text) {
  for (const auto& row : kModeTexts) {
    if (row.text == text) return row.mode;
  }
  return std::nullopt;
}

bool uses_gateway(HelperNetworkMode mode) {
  return mode == HelperNetworkMode::Proxy || mode == HelperNetworkMode::ProxyWithUnix;
}

// True only for the two modes whose text ends in "-with-unix".
bool has_local_ipc_policy(HelperNetworkMode mode) {
  return mode == HelperNetworkMode::DirectWithUnix || mode == HelperNetworkMode::ProxyWithUnix;
}

}  // namespace burrowkit::channel
