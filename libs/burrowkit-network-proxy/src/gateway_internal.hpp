// What the gateway's connection handling shares between its parts: the inner state,
// the client stream with its read buffer, upstream connects and relays.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <expected>
#include <string>

#include "async.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/proxy/authority.hpp"
#include "burrowkit/proxy/gateway.hpp"

namespace burrowkit::proxy::detail {

using UnixSocket = asio::local::stream_protocol::socket;

// Closing a descriptor ends a connection only when no other process holds a copy: a
// host that forks while a gateway runs gives its child copies of every socket. The
// gateway's sockets are shut down before they are closed, so that the peers see the end
// of the stream whatever copies remain.
inline void shut_down(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// An upstream TCP stream, shut down when it is closed or destroyed.
class TcpSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::socket;
  TcpSocket(TcpSocket&&) = default;
  TcpSocket& operator=(TcpSocket&& other) {
    shut_down(native_handle());
    asio::ip::tcp::socket::operator=(std::move(other));
    return *this;
  }
  ~TcpSocket() { shut_down(native_handle()); }
  void close(boost::system::error_code& ec) {
    shut_down(native_handle());
    asio::ip::tcp::socket::close(ec);
  }
};

// What the stalled downloads of one gateway may hold: their upstream receive buffers.
struct StallLedger {
  std::size_t held = 0;
};

struct GatewayInner {
  std::unique_ptr<SystemResolver> resolver;
  compose::EffectiveNetworkPolicy policy;
  GatewayConfig config;
  TrySemaphore connections;
  GatewayIngressKey key;
  StallLedger stalls{};
};

// Watches the writes of one download toward the sandbox. A flowing download keeps the
// buffers the kernel tunes for it; once a write toward the sandbox has waited `kGrace`
// (a command that stopped reading), the upstream socket's window is clamped to
// `kStalledWindow`, so that the sender is offered at most that beyond what it was offered
// already, and when the write goes out again the clamp is raised back. (A clamp, unlike
// a set buffer size, leaves the kernel's tuning in place for the rest of the transfer.)
// Once the gateway's stalled downloads may hold `kTotal` in their upstream queues (their
// receive buffers), a download is clamped as soon as its write has to wait.
class StallWatch {
 public:
  static constexpr auto kGrace = std::chrono::milliseconds(50);
  static constexpr std::size_t kTotal = 16u << 20;
  // The window a stalled download is clamped to. Not the kernel's floor: raising a clamp
  // lets the offered window grow back only as segments arrive, and a window below one
  // segment (64 KiB on loopback) is never offered at all, so a download clamped to the
  // floor resumed only at the sender's zero-window probes, seconds apart.
  static constexpr int kStalledWindow = 64 * 1024;

  StallWatch(StallLedger& ledger, TcpSocket& upstream) : ledger_(ledger), upstream_(upstream) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() { ledger_.held -= held_; }

  // Around each wait for room toward the sandbox.
  void blocked(const asio::any_io_executor& executor);
  void drained();

 private:
  void stall();
  void resume();

  StallLedger& ledger_;
  TcpSocket& upstream_;  // a closed one has no descriptor to touch
  std::optional<Watchdog> watchdog_;
  bool stalled_ = false;
  int former_clamp_ = 0;
  std::size_t held_ = 0;
};

// Our sockets are created non-blocking. Asio does not know that of a socket it is given
// and would set the mode again (a system call) before the first asynchronous operation;
// this tells it. (It reaches into the socket's implementation state, as Asio's own
// mode change does.)
template <class Socket>
void adopt_non_blocking(Socket& socket) {
  struct Access : Socket {
    static auto& state(Socket& s) { return (s.*&Access::impl_).get_implementation().state_; }
  };
  Access::state(socket) |= asio::detail::socket_ops::internal_non_blocking;
}

// The client's stream: the accepted socket and the bytes read from it but not yet
// consumed (the preamble first, then whatever a reader buffered ahead).
//
// The socket joins the reactor only when an operation has to wait for it: a request
// whose bytes have arrived and whose answer fits at once never waits on the client, and
// registering (and deregistering when closed) costs two system calls.
class ClientIo {
 public:
  // `fd` is a connected, non-blocking, close-on-exec stream, now owned.
  ClientIo(const asio::any_io_executor& executor, int fd) : fd_(fd), socket_(executor) {}
  ~ClientIo() {
    close();
    base::secure_wipe(preamble);
  }
  ClientIo(const ClientIo&) = delete;
  ClientIo& operator=(const ClientIo&) = delete;

  // The descriptor for direct calls; -1 once closed.
  int fd() { return fd_ ? fd_.get() : socket_.native_handle(); }

  // The socket for waits, registered on first use. Closed (or not registrable), it is
  // a socket that is not open: operations on it fail.
  UnixSocket& socket() {
    if (fd_) {
      boost::system::error_code ec;
      socket_.assign(asio::local::stream_protocol(), fd_.get(), ec);
      if (ec) {
        fd_.reset();
      } else {
        fd_.release();
        adopt_non_blocking(socket_);
      }
    }
    return socket_;
  }

  void close() {
    shut_down(fd());
    fd_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // The ingress preamble the private socket service puts ahead of the client's bytes;
  // kept apart from `buffered` so the key it carries is wiped once it was read.
  std::array<std::uint8_t, kPreambleBytes> preamble{};
  std::size_t preamble_left = 0;
  std::string buffered;

 private:
  base::UniqueFd fd_;  // until registered
  UnixSocket socket_;
};

// Reads up to `size` bytes: buffered bytes first. 0 means end of stream.
awaitable<std::expected<std::size_t, IoError>> read_some(ClientIo& io, char* out, std::size_t size);
awaitable<std::expected<std::size_t, IoError>> read_some(TcpSocket& socket, char* out,
                                                         std::size_t size);
// Exactly `size` bytes; an early end of stream is an unexpected-end-of-file error.
awaitable<std::expected<void, IoError>> read_exact(ClientIo& io, char* out, std::size_t size);
// Reads more into `io.buffered`; returns the bytes added (0 at end of stream).
awaitable<std::expected<std::size_t, IoError>> fill(ClientIo& io, std::size_t max);

inline int native_fd(TcpSocket& socket) { return socket.native_handle(); }
inline int native_fd(ClientIo& io) { return io.fd(); }
inline TcpSocket& waitable(TcpSocket& socket) { return socket; }
inline UnixSocket& waitable(ClientIo& io) { return io.socket(); }

// Reads what has arrived, up to `size` bytes (0 at the end of the stream): the
// non-blocking call first, and a wait for bytes only when none are there.
template <class Stream>
awaitable<std::expected<std::size_t, IoError>> receive_some(Stream& stream, void* out,
                                                            std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(native_fd(stream), out, size, 0);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IoError::os(errno));
    boost::system::error_code ec;
    co_await waitable(stream).async_wait(asio::socket_base::wait_read, nothrow(ec));
    if (ec) co_return std::unexpected(io_error(ec));
  }
}

// Writes all of `data`: the non-blocking call first, and a wait for room only when it
// would block, so that a write that completes at once (nearly all of them) costs no trip
// through the scheduler. `sent`, when given, counts the bytes that got out.
// `watch`, when given, sees every wait.
template <class Stream>
awaitable<std::expected<void, IoError>> write_all(Stream& stream, const void* data,
                                                  std::size_t size, std::size_t* sent = nullptr,
                                                  StallWatch* watch = nullptr) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(native_fd(stream), bytes + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (sent != nullptr) *sent = done;
      continue;
    }
    if (n == 0) co_return std::unexpected(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IoError::os(errno));
    boost::system::error_code ec;
    if (watch != nullptr) watch->blocked(co_await asio::this_coro::executor);
    co_await waitable(stream).async_wait(asio::socket_base::wait_write, nothrow(ec));
    if (watch != nullptr) watch->drained();
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return std::expected<void, IoError>{};
}

// Resolves, authorizes address by address and connects (the only way upstream).
awaitable<std::expected<TcpSocket, GatewayError>> connect(GatewayInner& inner,
                                                          const Authority& target, ScopePtr scope);

// Copies both ways under a byte limit and an idle limit; bytes the client sent ahead
// (still buffered) go upstream first; the download is watched for stalls on `stalls`.
// `on_activity`, when given, runs for every chunk written. Both sockets are closed when it returns.
//
// Coroutines here never take class-type arguments that are temporaries: g++ 12 can
// destroy such a parameter twice. Callers pass named objects; optional callbacks are
// pointers.
awaitable<std::expected<void, GatewayError>> copy_bidirectional(
    ClientIo& client, TcpSocket& upstream, StallLedger& stalls, std::optional<std::uint64_t> limit,
    Duration idle, ScopePtr scope, const std::function<void()>* on_activity = nullptr);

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
