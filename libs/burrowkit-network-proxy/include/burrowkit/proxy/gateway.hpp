// The engine of one sandbox's gateway: the resolver, the effective network policy, the
// settings, the connection limit and the ingress key, shared read-only by every
// connection. Built once on the owner's thread, then served on the gateway thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "burrowkit/base/secret.hpp"
#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/proxy/gateway_config.hpp"
#include "burrowkit/proxy/gateway_error.hpp"
#include "burrowkit/proxy/resolver.hpp"

namespace burrowkit::proxy {

namespace detail {
struct GatewayInner;
}

inline constexpr std::size_t kIngressKeyBytes = 32;
inline constexpr std::size_t kBridgeTokenBytes = 32;
inline constexpr std::size_t kPreambleBytes = 37;
using GatewayIngressKey = base::Secret<kIngressKeyBytes>;
using BridgeIngressToken = base::Secret<kBridgeTokenBytes>;

// "BKNP", version 1, then the key.
std::array<std::uint8_t, kPreambleBytes> ingress_preamble(const GatewayIngressKey& key);
// Checks a complete 37-byte preamble: magic and version first, then the key in
// constant time.
bool preamble_matches(std::span<const std::uint8_t> preamble, const GatewayIngressKey& key);

class NetworkGateway {
 public:
  // Errors, in this order: ResolverInitialization, UnsupportedPolicy,
  // AuthenticationKeyGeneration.
  static std::expected<NetworkGateway, GatewayError> with_system_resolver(
      compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
      const ResolverFiles& files = {});

  // A copy of the 32-byte ingress key, for the private socket service.
  GatewayIngressKey ingress_key() const;
  const GatewayConfig& config() const;
  const std::shared_ptr<detail::GatewayInner>& inner() const { return inner_; }

 private:
  explicit NetworkGateway(std::shared_ptr<detail::GatewayInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::GatewayInner> inner_;
};

}  // namespace burrowkit::proxy
