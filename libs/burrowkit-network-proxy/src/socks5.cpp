// The SOCKS5 front end: no authentication, CONNECT only, replies that never reveal the
// bound address.
#include "burrowkit/base/utf8.hpp"
#include "gateway_internal.hpp"

namespace burrowkit::proxy::detail {
namespace {

// The SOCKS5 reply codes (RFC 1928) that this front end sends; the enum values are the bytes
// written in the reply's second position.
enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kHostUnreachable = 4,
  kRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// The reply code depends only on the error's kind. Every DNS-side failure becomes host unreachable
// (4) and a policy denial or external delegation becomes not allowed (2). A failed connect becomes
// refused (5) and a connect timeout becomes TTL expired (6). Any other kind falls to general
// failure (1).
std::uint8_t reply_for(const GatewayError& error) {
  using K = GatewayError::Kind;
  switch (error.kind()) {
    case K::DnsTimedOut:
    case K::DnsFailed:
    case K::EmptyDnsResult:
    case K::DnsAddressLimitExceeded:
      return kHostUnreachable;
    case K::PolicyDenied:
    case K::ExternallyEnforced:
      return kNotAllowed;
    case K::ConnectFailed:
      return kRefused;
    case K::ConnectTimedOut:
      return kTtlExpired;
    default:
      return kGeneralFailure;
  }
}

// Every reply has the same fixed 10 bytes: version 5, the code, a zero reserved byte, address type
// 1 (IPv4), then four zero address bytes and two zero port bytes. The client therefore never
// learns the address or port the gateway bound upstream.
awaitable<std::expected<void, IoError>> write_reply(ClientIo& client, std::uint8_t code) {
  const std::uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_return co_await write_all(client, reply, sizeof reply);
}

// Writes the reply, then refuses with `error` (or with the write's own failure).
awaitable<std::expected<Authority, GatewayError>> refuse_with_reply(ClientIo& client,
                                                                    std::uint8_t code,
                                                                    const GatewayError& error) {
  // The reply goes out before the refusal is returned, so the client sees the code. If that write
  // itself fails, the write's I/O error is returned instead of `error`.
  auto written = co_await write_reply(client, code);
  if (!written) co_return std::unexpected(GatewayError::io(written.error()));
  co_return std::unexpected(error);
}

}  // namespace

// Reads the greeting, the method list, the request header, the address and the port, in that
// order, and yields the target. A bad greeting, a missing no-auth method, a short read, an empty
// domain or a non-UTF-8 domain ends without any request reply. A bad header, a command other than
// CONNECT, an unknown address type or a host that Authority refuses is answered with a reply
// first.
awaitable<std::expected<Authority, GatewayError>> socks5_negotiate(ClientIo& client) {
  auto io = [](IoError e) { return std::unexpected(GatewayError::io(std::move(e))); };
  // `head` serves twice: first for the greeting (version and method count), then for the request
  // header (version, command, reserved byte, address type).
  std::uint8_t head[4];
  if (auto r = co_await read_exact(client, reinterpret_cast<char*>(head), 2); !r)
    co_return io(r.error());
  // The method count must be at least 1, since with zero methods there is nothing to select.
  if (head[0] != 0x05 || head[1] == 0) {
    co_return std::unexpected(GatewayError::invalid_socks_request("invalid greeting"));
  }
  // 255 is the most a one-byte count can give, so `head[1]` always fits this buffer.
  std::uint8_t methods[255];
  if (auto r = co_await read_exact(client, reinterpret_cast<char*>(methods), head[1]); !r) {
    co_return io(r.error());
  }
  // Only method 0x00 (no authentication) is accepted. Offered {0x02, 0x00}, the selection is 0x00;
  // offered {0x02} alone, it is 0xFF, which is sent before the refusal so the client learns no
  // method was acceptable.
  const bool no_auth = std::find(methods, methods + head[1], 0x00) != methods + head[1];
  const std::uint8_t selection[2] = {0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
  if (auto r = co_await write_all(client, selection, 2); !r) co_return io(r.error());
  if (!no_auth) {
    co_return std::unexpected(
        GatewayError::invalid_socks_request("no supported authentication method"));
  }

  if (auto r = co_await read_exact(client, reinterpret_cast<char*>(head), 4); !r)
    co_return io(r.error());
  // The reserved third byte of the request header must be zero.
  if (head[0] != 0x05 || head[2] != 0) {
    const auto refusal = GatewayError::invalid_socks_request("invalid SOCKS5 request header");
    co_return co_await refuse_with_reply(client, kGeneralFailure, refusal);
  }
  // Command 1 is CONNECT; BIND (2) and UDP ASSOCIATE (3) are answered with reply 7.
  if (head[1] != 0x01) {
    const auto refusal = GatewayError::invalid_socks_request("only SOCKS5 CONNECT is supported");
    co_return co_await refuse_with_reply(client, kCommandNotSupported, refusal);
  }
  std::string host;
  switch (head[3]) {
    // An IPv4 literal is turned into canonical text, so the target carries a host string just as a
    // domain would.
    case 0x01: {
      std::array<std::uint8_t, 4> octets;
      if (auto r = co_await read_exact(client, reinterpret_cast<char*>(octets.data()), 4); !r) {
        co_return io(r.error());
      }
      host = authority::canonical_ip_text(policy::IpAddress::v4(octets));
      break;
    }
    case 0x04: {
      std::array<std::uint8_t, 16> octets;
      if (auto r = co_await read_exact(client, reinterpret_cast<char*>(octets.data()), 16); !r) {
        co_return io(r.error());
      }
      host = authority::canonical_ip_text(policy::IpAddress::v6(octets));
      break;
    }
    // A domain is sent as one length byte followed by that many bytes, with no terminator.
    case 0x03: {
      char length = 0;
      if (auto r = co_await read_exact(client, &length, 1); !r) co_return io(r.error());
      if (length == 0)
        co_return std::unexpected(GatewayError::invalid_socks_request("empty domain"));
      // `length` is a char and may be signed; the cast to uint8_t keeps lengths from 128 to 255,
      // e.g. byte 0xC8 gives 200, not -56.
      host.resize(static_cast<std::uint8_t>(length));
      if (auto r = co_await read_exact(client, host.data(), host.size()); !r)
        co_return io(r.error());
      if (!base::is_valid_utf8(host)) {
        co_return std::unexpected(GatewayError::invalid_socks_request("domain is not UTF-8"));
      }
      break;
    }
    default:
      const auto refusal = GatewayError::invalid_socks_request("unsupported address type");
      co_return co_await refuse_with_reply(client, kAddressTypeNotSupported, refusal);
  }
  std::uint8_t port_bytes[2];
  if (auto r = co_await read_exact(client, reinterpret_cast<char*>(port_bytes), 2); !r) {
    co_return io(r.error());
  }
  // The port arrives big-endian: bytes 0x01 0xBB give 0x01BB = 443.
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  // Further host rules are left to Authority, e.g. a zero port or a host with a space is refused,
  // answered with general failure.
  auto target = Authority::from_host_port(std::move(host), port);
  if (!target) co_return co_await refuse_with_reply(client, kGeneralFailure, target.error());
  co_return std::move(*target);
}

awaitable<std::expected<void, GatewayError>> socks5_serve(std::shared_ptr<GatewayInner> inner,
                                                          ClientIo& client, ScopePtr scope) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Authority> target;
  {
    // While negotiating, the watchdog closes the client at the handshake deadline, which makes the
    // pending read fail.
    Watchdog watchdog(executor, deadline_after(inner->config.handshake_timeout),
                      [&client] { client.close(); });
    auto negotiated = co_await socks5_negotiate(client);
    // `fired` is checked before the result, because a deadline shows up as an I/O failure on the
    // closed client, and it should be reported as a handshake timeout instead.
    if (watchdog.fired()) co_return std::unexpected(GatewayError::handshake_timed_out());
    if (!negotiated) co_return std::unexpected(std::move(negotiated.error()));
    target = std::move(*negotiated);
  }
  auto upstream = co_await connect(*inner, *target, scope);
  if (!upstream) {
    (void)co_await write_reply(client, reply_for(upstream.error()));
    co_return std::unexpected(std::move(upstream.error()));
  }
  // Success is reported only once the upstream connection exists; relaying starts only after that
  // reply is written.
  if (auto r = co_await write_reply(client, kSucceeded); !r) {
    co_return std::unexpected(GatewayError::io(r.error()));
  }
  // The relay runs both ways under the configured byte limit and idle timeout, with the gateway's
  // shared `stalls`.
  co_return co_await copy_bidirectional(client, *upstream, inner->stalls,
                                        inner->config.relay_byte_limit,
                                        inner->config.relay_idle_timeout, scope);
}

}  // namespace burrowkit::proxy::detail
