// The gateway's shared state and the paths every connection takes: stream reads, upstream
// connects under the policy, relays, and the dispatch of one authenticated stream.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "burrowkit/base/random.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "descriptor_budget.hpp"
#include "gateway_internal.hpp"

namespace burrowkit::proxy {

std::array<std::uint8_t, kPreambleBytes> ingress_preamble(const GatewayIngressKey& key) {
  std::array<std::uint8_t, kPreambleBytes> out{'B', 'K', 'N', 'P', 0x01};
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin() + 5);
  return out;
}

bool preamble_matches(std::span<const std::uint8_t> preamble, const GatewayIngressKey& key) {
  if (preamble.size() != kPreambleBytes) return false;
  constexpr std::uint8_t kHead[5] = {'B', 'K', 'N', 'P', 0x01};
  if (!std::equal(preamble.begin(), preamble.begin() + 5, kHead)) return false;
  return key.equals(preamble.subspan(5));
}

std::expected<NetworkGateway, GatewayError> NetworkGateway::with_system_resolver(
    compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const ResolverFiles& files) {
  auto resolver = SystemResolver::create(files);
  if (!resolver) {
    return std::unexpected(GatewayError::resolver_initialization(
        std::make_shared<const IoError>(std::move(resolver.error()))));
  }
  switch (policy.requirements().mode) {
    case policy::NetworkMode::Disabled:
      return std::unexpected(
          GatewayError::unsupported_policy(UnsupportedNetworkRequirement::DisabledMode));
    case policy::NetworkMode::External:
      return std::unexpected(
          GatewayError::unsupported_policy(UnsupportedNetworkRequirement::ExternalMode));
    case policy::NetworkMode::Enabled:
      break;
  }
  GatewayIngressKey key;
  if (auto filled = base::fill_random(key.mutable_bytes()); !filled) {
    return std::unexpected(GatewayError::authentication_key_generation(
        std::make_shared<const base::OsError>(filled.error())));
  }
  auto inner = std::make_shared<detail::GatewayInner>(
      detail::GatewayInner{std::move(*resolver), std::move(policy), config,
                           detail::TrySemaphore(config.max_concurrent_connections), key});
  return NetworkGateway(std::move(inner));
}

GatewayIngressKey NetworkGateway::ingress_key() const { return inner_->key; }
const GatewayConfig& NetworkGateway::config() const { return inner_->config; }

namespace detail {

awaitable<std::expected<std::size_t, IoError>> read_some(ClientIo& io, char* out,
                                                         std::size_t size) {
  if (io.preamble_left > 0) {
    const std::size_t offset = kPreambleBytes - io.preamble_left;
    const std::size_t n = std::min(size, io.preamble_left);
    std::memcpy(out, io.preamble.data() + offset, n);
    io.preamble_left -= n;
    if (io.preamble_left == 0) base::secure_wipe(io.preamble);
    co_return n;
  }
  if (!io.buffered.empty()) {
    const std::size_t n = std::min(size, io.buffered.size());
    std::memcpy(out, io.buffered.data(), n);
    io.buffered.erase(0, n);
    co_return n;
  }
  boost::system::error_code ec;
  const std::size_t n = co_await io.socket().async_read_some(asio::buffer(out, size), nothrow(ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

awaitable<std::expected<std::size_t, IoError>> read_some(TcpSocket& socket, char* out,
                                                         std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = co_await socket.async_read_some(asio::buffer(out, size), nothrow(ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

awaitable<std::expected<void, IoError>> read_exact(ClientIo& io, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = co_await read_some(io, out + done, size - done);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::unexpected_eof());
    done += *n;
  }
  co_return std::expected<void, IoError>{};
}

awaitable<std::expected<std::size_t, IoError>> fill(ClientIo& io, std::size_t max) {
  const std::size_t old = io.buffered.size();
  io.buffered.resize(old + max);
  boost::system::error_code ec;
  const std::size_t n = co_await io.socket().async_read_some(
      asio::buffer(io.buffered.data() + old, max), nothrow(ec));
  io.buffered.resize(old + (ec ? 0 : n));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

bool add_transferred(std::uint64_t& counter, std::uint64_t n, std::optional<std::uint64_t> limit) {
  if (!limit) {
    counter += n;
    return true;
  }
  if (counter > UINT64_MAX - n || counter + n > *limit) return false;
  counter += n;
  return true;
}

void StallWatch::blocked(const asio::any_io_executor& executor) {
  if (stalled_) return;
  if (ledger_.held >= kTotal) {
    stall();
    return;
  }
  watchdog_.emplace(executor, Clock::now() + kGrace, [this] { stall(); });
}

void StallWatch::drained() {
  watchdog_.reset();
  resume();
}

void StallWatch::stall() {
  const int fd = upstream_.native_handle();
  socklen_t length = sizeof former_clamp_;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &former_clamp_, &length) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &kStalledWindow, sizeof kStalledWindow) !=
      0) {
    return;
  }
  stalled_ = true;
  // What the kernel may still queue for it: its receive buffer.
  int buffer = 0;
  length = sizeof buffer;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length) == 0 && buffer > 0) {
    held_ = static_cast<std::size_t>(buffer);
  }
  ledger_.held += held_;
}

void StallWatch::resume() {
  if (!stalled_) return;
  stalled_ = false;
  ledger_.held -= held_;
  held_ = 0;
  ::setsockopt(upstream_.native_handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &former_clamp_,
               sizeof former_clamp_);
}

namespace {

asio::ip::tcp::endpoint to_endpoint(const policy::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// What the gateway may hold unsent toward an origin: the send queue then holds the bytes
// in flight and at most this much more, which bounds an upload that the origin stops
// taking without limiting one that flows.
constexpr int kUpstreamUnsent = 128 * 1024;

// Upstream sockets are close-on-exec from their creation and send small writes at once:
// a relay forwards each chunk as it arrives, and Nagle's algorithm would hold a second
// small write back until the peer acknowledges the first. Their buffer sizes are left to
// the kernel, which grows them with the connection's speed; a stalled download is
// bounded by its `StallWatch`.
std::expected<TcpSocket, IoError> new_upstream_socket(const asio::any_io_executor& executor,
                                                      const policy::SocketAddress& peer) {
  const int family = peer.ip().is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUpstreamUnsent, sizeof kUpstreamUnsent);
  TcpSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(io_error(ec));
  }
  adopt_non_blocking(socket);
  return socket;
}

// The TCP state of `fd`, or -1.
int tcp_state(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

// Connects the non-blocking `socket`; the result of the attempt (a closed socket gives
// the error of the wait it interrupted). A connect over loopback has usually completed
// by the time the call returns (the kernel answers it within the call): asking for the
// state then saves a wait for the socket to become writable.
awaitable<boost::system::error_code> connect_socket(TcpSocket& socket,
                                                    const asio::ip::tcp::endpoint& peer) {
  const int fd = socket.native_handle();
  boost::system::error_code ec;
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    co_return ec;
  }
  const int state = tcp_state(fd);
  if (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT) co_return ec;
  while (true) {
    co_await socket.async_wait(asio::socket_base::wait_write, nothrow(ec));
    if (ec) co_return ec;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      ec.assign(error, boost::system::system_category());
      co_return ec;
    }
    if (tcp_state(fd) != TCP_SYN_SENT) co_return ec;  // not a wake-up before the answer
  }
}

awaitable<std::expected<TcpSocket, GatewayError>> connect_authorized(
    GatewayInner& inner, const Authority& target, const policy::ResolvedNetworkTarget& resolved,
    Deadline overall, ScopePtr scope) {
  auto executor = co_await asio::this_coro::executor;
  const auto& addresses = resolved.addresses();
  const std::size_t n = addresses.size();
  bool timed_out = false;
  std::optional<IoError> last_error;
  for (std::size_t i = 0; i < n; ++i) {
    auto decision = inner.policy.authorize_connection(resolved, addresses[i]);
    if (!decision) {
      co_return std::unexpected(GatewayError::policy_evaluation(
          std::make_shared<const compose::CompositionError>(std::move(decision.error()))));
    }
    if (decision->kind() == policy::ConnectionDecision::Kind::Deny) {
      co_return std::unexpected(GatewayError::policy_denied(target.host(), target.port()));
    }
    if (decision->kind() == policy::ConnectionDecision::Kind::External) {
      co_return std::unexpected(GatewayError::externally_enforced(target.host(), target.port()));
    }
    Deadline attempt_deadline;
    if (overall) {
      const auto now = Clock::now();
      if (now >= *overall) {
        timed_out = true;
        break;
      }
      const auto divisor = static_cast<std::int64_t>(std::min<std::size_t>(n - i, 4294967295u));
      attempt_deadline = now + (*overall - now) / divisor;
    }
    auto socket = new_upstream_socket(executor, decision->peer());
    if (!socket) {
      last_error = socket.error();
      continue;
    }
    Watchdog watchdog(executor, attempt_deadline, [&socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    auto link = Scope::link(scope, [&socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    auto ec = co_await connect_socket(*socket, to_endpoint(decision->peer()));
    if (!ec) co_return std::move(*socket);
    if (watchdog.fired()) {
      timed_out = true;
    } else {
      last_error = io_error(ec);
    }
    if (scope && scope->cancelled()) break;
  }
  if (timed_out) {
    co_return std::unexpected(GatewayError::connect_timed_out(target.host(), target.port()));
  }
  co_return std::unexpected(GatewayError::connect_failed(
      target.host(), target.port(),
      std::make_shared<const IoError>(last_error.value_or(IoError::text("no address connected")))));
}

}  // namespace

awaitable<std::expected<TcpSocket, GatewayError>> connect(GatewayInner& inner,
                                                          const Authority& target, ScopePtr scope) {
  auto executor = co_await asio::this_coro::executor;
  const std::string& host = target.host();
  auto domain = inner.policy.decision_for_domain(host);
  if (!domain) {
    co_return std::unexpected(GatewayError::policy_evaluation(
        std::make_shared<const compose::CompositionError>(std::move(domain.error()))));
  }
  if (*domain == policy::DomainDecision::Deny) {
    co_return std::unexpected(GatewayError::policy_denied(host, target.port()));
  }
  if (*domain == policy::DomainDecision::External) {
    co_return std::unexpected(GatewayError::externally_enforced(host, target.port()));
  }

  std::vector<policy::SocketAddress> candidates;
  if (auto literal = target.literal_address()) {
    candidates.push_back(*literal);
  } else {
    // The hosts table and the cache answer within the call: the wake-up (a timer) is
    // made only for an answer that has to be waited for.
    std::optional<SystemResolver::Result> answer;
    std::optional<Notifier> done;
    auto lookup = inner.resolver->resolve(host, target.port(), [&](SystemResolver::Result result) {
      answer = std::move(result);
      if (done) done->notify();
    });
    Scope::Link wake;
    if (!answer) {
      done.emplace(executor);
      wake = Scope::link(scope, [&done] { done->notify(); });
    }
    const Deadline deadline = deadline_after(inner.config.dns_timeout);
    while (!answer) {
      const bool woken = co_await done->wait(deadline);
      if (answer) break;
      if (!woken || (scope && scope->cancelled())) {
        co_return std::unexpected(GatewayError::dns_timed_out(host));
      }
    }
    if (!*answer) {
      co_return std::unexpected(GatewayError::dns_failed(
          host, std::make_shared<const IoError>(std::move(answer->error()))));
    }
    candidates = std::move(**answer);
  }
  for (const auto& address : candidates) {
    if (address.port() != target.port()) {
      co_return std::unexpected(GatewayError::resolved_port_mismatch(host, target.port(), address));
    }
  }
  if (candidates.size() > inner.config.max_resolved_addresses) {
    co_return std::unexpected(
        GatewayError::dns_address_limit_exceeded(host, inner.config.max_resolved_addresses));
  }
  if (candidates.empty()) co_return std::unexpected(GatewayError::empty_dns_result(host));
  auto resolved = policy::ResolvedNetworkTarget::create(host, std::move(candidates));
  if (!resolved) {
    co_return std::unexpected(GatewayError::invalid_resolved_target(
        std::make_shared<const policy::PolicyError>(std::move(resolved.error()))));
  }
  if (resolved->addresses().empty())
    co_return std::unexpected(GatewayError::empty_dns_result(host));
  co_return co_await connect_authorized(inner, target, *resolved,
                                        deadline_after(inner.config.connect_timeout), scope);
}

namespace {

constexpr std::size_t kRelayBuffer = 16384;
// Chunks a direction moves before it lets the other tasks of the gateway run.
constexpr int kChunksPerTurn = 8;
// Chunks a direction copies before it asks again for a pipe that it could not have.
constexpr int kChunksBeforeSpliceRetry = 64;

struct RelayState {
  explicit RelayState(const asio::any_io_executor& executor) : wake(executor) {}
  std::uint64_t transferred = 0;
  std::optional<std::uint64_t> limit;
  Clock::time_point last_activity = Clock::now();
  int finished = 0;
  std::optional<GatewayError> error;
  Notifier wake;
  std::function<void()> on_activity;
};

UnixSocket& socket_of(ClientIo& io) { return io.socket(); }
TcpSocket& socket_of(TcpSocket& socket) { return socket; }
bool has_buffered(const ClientIo& io) { return !io.buffered.empty() || io.preamble_left > 0; }
bool has_buffered(const TcpSocket&) { return false; }

// A relay's reads: the client's buffered bytes first, then what its socket has.
awaitable<std::expected<std::size_t, IoError>> read_ready(ClientIo& io, char* out,
                                                          std::size_t size) {
  if (has_buffered(io)) co_return co_await read_some(io, out, size);
  co_return co_await receive_some(io, out, size);
}

awaitable<std::expected<std::size_t, IoError>> read_ready(TcpSocket& socket, char* out,
                                                          std::size_t size) {
  return receive_some(socket, out, size);
}

// A kernel pipe for a spliced direction, with its claim on the descriptor budget.
struct SplicePipe {
  // A pipe is grown to this when the user's pipe limits allow: a stalled direction holds
  // at most this much in it.
  static constexpr int kBytes = 256 * 1024;

  base::UniqueFd read;
  base::UniqueFd write;
  std::size_t capacity = 0;
  DescriptorBudget::Claim claim;

  // None when the budget or the system has no pipe to spare.
  static std::optional<SplicePipe> open() {
    auto claim = DescriptorBudget::process().try_claim(DescriptorBudget::Use::Pipe);
    if (!claim) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    SplicePipe pipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1]), 0, std::move(*claim)};
    // Past the user's pipe limits the kernel refuses to grow a pipe (and may have made it
    // smaller than the default): it is then used as it is.
    int size = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, kBytes);
    if (size <= 0) size = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
    if (size <= 0) return std::nullopt;
    pipe.capacity = static_cast<std::size_t>(size);
    return pipe;
  }
};

enum class Spliced {
  Ended,        // the direction is over
  CopyInstead,  // no pipe to be had now: copy, and ask again later
  Unsupported,  // these two sockets cannot splice: copy for good
};

// A direction between two sockets moves its chunks through a kernel pipe with splice(2):
// the same limit check as the copy below, without copying the bytes through the
// gateway's memory. Each chunk is what the source has, at most a pipe's worth, and it
// leaves the pipe whole before the next is read: a direction whose destination stalls
// stops reading its source with at most one pipe's worth in flight. A direction whose
// source is quiet closes its (empty) pipe, so pipes are held only while bytes are in
// flight (making one costs three system calls, next to the hundreds of splices of a
// burst).
template <class From, class To>
awaitable<Spliced> splice_direction(From& from, To& to, RelayState& state, StallWatch* watch) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<SplicePipe> pipe = SplicePipe::open();
  if (!pipe) co_return Spliced::CopyInstead;
  if constexpr (std::is_same_v<To, UnixSocket>) {
    // A Unix stream queues no more than its sender's buffer: room for a whole chunk (the
    // kernel doubles what is asked) keeps the bridge's reads large. (TCP sizes its own.)
    const int bytes = static_cast<int>(pipe->capacity / 2);
    ::setsockopt(to.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  const int in = from.native_handle();
  const int out = to.native_handle();
  auto fail = [&](GatewayError error) {
    if (!state.error) state.error = std::move(error);
  };
  int turn = 0;
  bool first = true;
  while (!state.error) {
    if (++turn == kChunksPerTurn) {
      turn = 0;
      co_await asio::post(executor, asio::use_awaitable);
      if (state.error) break;
    }
    if (!pipe) {
      pipe = SplicePipe::open();
      if (!pipe) co_return Spliced::CopyInstead;
    }
    const ssize_t n = ::splice(in, nullptr, pipe->write.get(), nullptr, pipe->capacity,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINVAL && first) co_return Spliced::Unsupported;
      if (errno != EAGAIN) {
        fail(GatewayError::io(IoError::os(errno)));
        break;
      }
      pipe.reset();  // a quiet source: its direction holds no pipe while it waits
      boost::system::error_code ec;
      co_await from.async_wait(asio::socket_base::wait_read, nothrow(ec));
      if (ec) {
        fail(GatewayError::io(io_error(ec)));
        break;
      }
      continue;
    }
    first = false;
    if (n == 0) {
      boost::system::error_code ec;
      to.shutdown(asio::socket_base::shutdown_send, ec);
      if (ec && ec != asio::error::not_connected) fail(GatewayError::io(io_error(ec)));
      break;
    }
    if (!add_transferred(state.transferred, static_cast<std::uint64_t>(n), state.limit)) {
      fail(GatewayError::relay_byte_limit_exceeded(*state.limit));
      break;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && !state.error) {
      const ssize_t m = ::splice(pipe->read.get(), nullptr, out, nullptr, left,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
        continue;
      }
      if (m == 0) {
        fail(GatewayError::io(IoError::write_zero()));
        break;
      }
      if (errno != EAGAIN) {
        fail(GatewayError::io(IoError::os(errno)));
        break;
      }
      boost::system::error_code ec;
      if (watch != nullptr) watch->blocked(executor);
      co_await to.async_wait(asio::socket_base::wait_write, nothrow(ec));
      if (watch != nullptr) watch->drained();
      if (ec) {
        fail(GatewayError::io(io_error(ec)));
        break;
      }
    }
    if (left > 0) break;
    state.last_activity = Clock::now();
    if (state.on_activity) state.on_activity();
  }
  co_return Spliced::Ended;
}

template <class From, class To>
awaitable<void> copy_direction(From& from, To& to, std::string initial,
                               std::shared_ptr<RelayState> state, StallWatch* watch) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<char[]> buffer(new char[kRelayBuffer]());
  auto fail = [&](GatewayError error) {
    if (!state->error) state->error = std::move(error);
  };
  auto deliver = [&](const char* data, std::size_t n) -> awaitable<bool> {
    if (!add_transferred(state->transferred, n, state->limit)) {
      fail(GatewayError::relay_byte_limit_exceeded(*state->limit));
      co_return false;
    }
    auto written = co_await write_all(to, data, n, nullptr, watch);
    if (!written) {
      fail(GatewayError::io(written.error()));
      co_return false;
    }
    state->last_activity = Clock::now();
    if (state->on_activity) state->on_activity();
    co_return true;
  };
  bool ok = true;
  if (!initial.empty()) ok = co_await deliver(initial.data(), initial.size());
  int turn = 0;
  bool can_splice = true;
  int splice_wait = 0;  // chunks to copy before asking for a pipe again
  while (ok && !state->error) {
    if (++turn == kChunksPerTurn) {
      turn = 0;
      co_await asio::post(executor, asio::use_awaitable);
      if (state->error) break;
    }
    auto n = co_await read_ready(from, buffer.get(), kRelayBuffer);
    if (!n) {
      fail(GatewayError::io(n.error()));
      break;
    }
    if (*n == 0) {
      boost::system::error_code ec;
      socket_of(to).shutdown(asio::socket_base::shutdown_send, ec);
      if (ec && ec != asio::error::not_connected) fail(GatewayError::io(io_error(ec)));
      break;
    }
    ok = co_await deliver(buffer.get(), *n);
    if (splice_wait > 0) --splice_wait;
    // A full buffer means bulk data: from here on the kernel moves it. Small exchanges
    // stay on the plain copy, which answers sooner.
    if (ok && can_splice && splice_wait == 0 && *n == kRelayBuffer && !state->error &&
        !has_buffered(from)) {
      const Spliced spliced =
          co_await splice_direction(socket_of(from), socket_of(to), *state, watch);
      if (spliced == Spliced::Ended) break;
      can_splice = spliced != Spliced::Unsupported;
      splice_wait = kChunksBeforeSpliceRetry;
    }
  }
  ++state->finished;
  state->wake.notify();
}

}  // namespace

awaitable<std::expected<void, GatewayError>> copy_bidirectional(
    ClientIo& client, TcpSocket& upstream, StallLedger& stalls, std::optional<std::uint64_t> limit,
    Duration idle, ScopePtr scope, const std::function<void()>* on_activity) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(executor);
  state->limit = limit;
  if (on_activity != nullptr) state->on_activity = *on_activity;
  auto close_both = [&client, &upstream] {
    client.close();
    boost::system::error_code ignored;
    upstream.close(ignored);
  };
  auto link = Scope::link(scope, close_both);
  std::string pending = std::move(client.buffered);
  client.buffered.clear();
  boost::system::error_code ignored;
  client.socket().non_blocking(true, ignored);
  upstream.non_blocking(true, ignored);
  // Outlives both directions: this waits for their end below.
  StallWatch download(stalls, upstream);
  asio::co_spawn(executor, copy_direction(client, upstream, std::move(pending), state, nullptr),
                 asio::detached);
  std::string nothing_ahead;
  asio::co_spawn(executor,
                 copy_direction(upstream, client, std::move(nothing_ahead), state, &download),
                 asio::detached);

  const auto idle_span = to_clock(idle);
  bool timed_out = false;
  while (state->finished < 2 && !state->error) {
    const auto deadline = state->last_activity + idle_span;
    const bool woken = co_await state->wake.wait(deadline);
    if (!woken && Clock::now() >= state->last_activity + idle_span) {
      timed_out = true;
      break;
    }
  }
  // Stop whatever still runs and wait for it: both directions use the two sockets.
  close_both();
  while (state->finished < 2) co_await state->wake.wait(std::nullopt);
  if (timed_out) co_return std::unexpected(GatewayError::relay_timed_out());
  if (state->error) co_return std::unexpected(std::move(*state->error));
  co_return std::expected<void, GatewayError>{};
}

awaitable<std::expected<void, GatewayError>> serve_connection(std::shared_ptr<GatewayInner> inner,
                                                              ClientIo& client, ScopePtr scope) {
  auto executor = co_await asio::this_coro::executor;
  auto permit = inner->connections.try_acquire();
  if (!permit) co_return std::unexpected(GatewayError::connection_limit_reached());

  auto close_client = [&client] { client.close(); };
  {
    Watchdog watchdog(executor, deadline_after(inner->config.handshake_timeout), close_client);
    std::array<std::uint8_t, kPreambleBytes> preamble{};
    auto read =
        co_await read_exact(client, reinterpret_cast<char*>(preamble.data()), preamble.size());
    if (watchdog.fired()) co_return std::unexpected(GatewayError::handshake_timed_out());
    const bool ok = read && preamble_matches(preamble, inner->key);
    base::secure_wipe(preamble);
    if (!ok) co_return std::unexpected(GatewayError::authentication_failed());
  }
  if (client.buffered.empty()) {
    Watchdog watchdog(executor, deadline_after(inner->config.handshake_timeout), close_client);
    auto n = co_await fill(client, 8192);
    if (watchdog.fired()) co_return std::unexpected(GatewayError::handshake_timed_out());
    if (!n) co_return std::unexpected(GatewayError::io(n.error()));
    if (*n == 0) {
      co_return std::unexpected(GatewayError::io(
          IoError::text("authenticated ingress closed before protocol negotiation")));
    }
  }
  if (static_cast<std::uint8_t>(client.buffered.front()) == 0x05) {
    co_return co_await socks5_serve(inner, client, scope);
  }
  co_return co_await http_serve(inner, client, scope);
}

}  // namespace detail
}  // namespace burrowkit::proxy
