// What the gateway's connection handling shares between its parts: the inner state,
// the client stream with its read buffer, upstream connects and relays.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <expected>
#include <string>

#include "async.hpp"
#include "burrowkit/proxy/authority.hpp"
#include "burrowkit/proxy/gateway.hpp"

namespace burrowkit::proxy::detail {

using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;

struct GatewayInner {
  std::unique_ptr<SystemResolver> resolver;
  compose::EffectiveNetworkPolicy policy;
  GatewayConfig config;
  TrySemaphore connections;
  GatewayIngressKey key;
};

// The client's stream: the accepted socket and the bytes read from it but not yet
// consumed (the preamble first, then whatever a reader buffered ahead).
struct ClientIo {
  explicit ClientIo(UnixSocket s) : socket(std::move(s)) {}
  ~ClientIo() { base::secure_wipe(preamble); }
  ClientIo(const ClientIo&) = delete;
  ClientIo& operator=(const ClientIo&) = delete;

  UnixSocket socket;
  // The ingress preamble the private socket service puts ahead of the client's bytes;
  // kept apart from `buffered` so the key it carries is wiped once it was read.
  std::array<std::uint8_t, kPreambleBytes> preamble{};
  std::size_t preamble_left = 0;
  std::string buffered;
};

// Reads up to `size` bytes: buffered bytes first. 0 means end of stream.
awaitable<std::expected<std::size_t, IoError>> read_some(ClientIo& io, char* out, std::size_t size);
awaitable<std::expected<std::size_t, IoError>> read_some(TcpSocket& socket, char* out,
                                                         std::size_t size);
// Exactly `size` bytes; an early end of stream is an unexpected-end-of-file error.
awaitable<std::expected<void, IoError>> read_exact(ClientIo& io, char* out, std::size_t size);
// Reads more into `io.buffered`; returns the bytes added (0 at end of stream).
awaitable<std::expected<std::size_t, IoError>> fill(ClientIo& io, std::size_t max);

// Writes all of `data`: the non-blocking call first, and a wait for room only when it
// would block, so that a write that completes at once (nearly all of them) costs no trip
// through the scheduler. `sent`, when given, counts the bytes that got out.
template <class Socket>
awaitable<std::expected<void, IoError>> write_all(Socket& socket, const void* data,
                                                  std::size_t size, std::size_t* sent = nullptr) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(socket.native_handle(), bytes + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (sent != nullptr) *sent = done;
      continue;
    }
    if (n == 0) co_return std::unexpected(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IoError::os(errno));
    boost::system::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_write, nothrow(ec));
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return std::expected<void, IoError>{};
}

inline awaitable<std::expected<void, IoError>> write_all(ClientIo& io, const void* data,
                                                         std::size_t size,
                                                         std::size_t* sent = nullptr) {
  return write_all(io.socket, data, size, sent);
}

// Resolves, authorizes address by address and connects (the only way upstream).
awaitable<std::expected<TcpSocket, GatewayError>> connect(GatewayInner& inner,
                                                          const Authority& target, ScopePtr scope);

// Copies both ways under a byte limit and an idle limit; bytes the client sent ahead
// (still buffered) go upstream first. `on_activity`, when given, runs for every chunk
// written. Both sockets are closed when it returns.
//
// Coroutines here never take class-type arguments that are temporaries: g++ 12 can
// destroy such a parameter twice. Callers pass named objects; optional callbacks are
// pointers.
awaitable<std::expected<void, GatewayError>> copy_bidirectional(
    ClientIo& client, TcpSocket& upstream, std::optional<std::uint64_t> limit, Duration idle,
    ScopePtr scope, const std::function<void()>* on_activity = nullptr);

// Adds `n` to `counter` unless it would pass `limit` or overflow.
bool add_transferred(std::uint64_t& counter, std::uint64_t n, std::optional<std::uint64_t> limit);

awaitable<std::expected<Authority, GatewayError>> socks5_negotiate(ClientIo& client);

// The two front ends.
awaitable<std::expected<void, GatewayError>> socks5_serve(std::shared_ptr<GatewayInner> inner,
                                                          ClientIo& client, ScopePtr scope);
awaitable<std::expected<void, GatewayError>> http_serve(std::shared_ptr<GatewayInner> inner,
                                                        ClientIo& client, ScopePtr scope);

// One authenticated client stream (preamble first), served to its end.
awaitable<std::expected<void, GatewayError>> serve_connection(std::shared_ptr<GatewayInner> inner,
                                                              ClientIo& client, ScopePtr scope);

}  // namespace burrowkit::proxy::detail
