// The time-outs and limits a per-sandbox network gateway enforces on every connection,
// with their defaults and the rules a usable value obeys. Durations are whole seconds
// plus nanoseconds, so every configurable millisecond count (up to 2^64 - 1) fits
// without overflow.
//
// This header stays light (base only): configuration builds these settings and the
// Linux backend keeps them without taking in the gateway itself.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "burrowkit/base/error.hpp"

namespace burrowkit::proxy {

// A time-out as configured: milliseconds held as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static constexpr Duration from_millis(std::uint64_t milliseconds) {
    return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1000000u};
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

class GatewayConfigError final : public base::Error {
 public:
  enum class Kind { ZeroTimeout, HeaderLimitTooSmall, ValueTooLarge };

  // `name` is the time-out's name in messages: "handshake", "DNS", "connect",
  // "response header" or "relay idle".
  static GatewayConfigError zero_timeout(std::string name) {
    return GatewayConfigError(Kind::ZeroTimeout, std::move(name), 0, 0);
  }
  static GatewayConfigError header_limit_too_small(std::uint64_t minimum, std::uint64_t value) {
    return GatewayConfigError(Kind::HeaderLimitTooSmall, {}, minimum, value);
  }
  static GatewayConfigError value_too_large(std::string name, std::uint64_t maximum,
                                            std::uint64_t value) {
    return GatewayConfigError(Kind::ValueTooLarge, std::move(name), maximum, value);
  }

  Kind kind() const { return kind_; }
  // The time-out's or setting's name (empty for HeaderLimitTooSmall).
  const std::string& name() const { return name_; }
  // The minimum (HeaderLimitTooSmall) or maximum (ValueTooLarge); 0 for ZeroTimeout.
  std::uint64_t bound() const { return bound_; }
  // The refused value; 0 for ZeroTimeout.
  std::uint64_t value() const { return value_; }

  std::string message() const override;

  friend bool operator==(const GatewayConfigError&, const GatewayConfigError&) = default;

 private:
  GatewayConfigError(Kind kind, std::string name, std::uint64_t bound, std::uint64_t value)
      : kind_(kind), name_(std::move(name)), bound_(bound), value_(value) {}

  Kind kind_;
  std::string name_;
  std::uint64_t bound_;
  std::uint64_t value_;
};

struct GatewayConfig {
  // The connection count becomes a semaphore's permit count in the gateway, whose
  // counter reserves the top bits of a machine word.
  static constexpr std::uint64_t kMaxConcurrentConnections = 2305843009213693951ULL;  // 2^61 - 1
  static constexpr std::uint64_t kMinHttpHeaderBytes = 8192;

  Duration handshake_timeout{10, 0};
  Duration dns_timeout{10, 0};
  Duration connect_timeout{10, 0};
  Duration response_header_timeout{30, 0};
  Duration relay_idle_timeout{300, 0};
  std::uint64_t max_concurrent_connections = 128;
  std::uint64_t max_requests_per_connection = 64;
  std::uint64_t max_resolved_addresses = 64;
  std::uint64_t http_header_bytes = 32768;
  // None means unlimited.
  std::optional<std::uint64_t> relay_byte_limit = 1073741824;  // 1 GiB

  // The rules, setting by setting in field order; the first failure.
  std::expected<void, GatewayConfigError> validate() const;

  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

}  // namespace burrowkit::proxy
