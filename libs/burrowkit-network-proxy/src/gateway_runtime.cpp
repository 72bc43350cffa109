// The gateway's thread and private socket: start, the accept loop with token admission,
// health, detaching the host-side names, shutdown and recovery.
#include "burrowkit/proxy/gateway_runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/random.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "descriptor_budget.hpp"
#include "gateway_internal.hpp"
#include "socket_pin.hpp"

namespace burrowkit::proxy {
namespace {

using detail::asio::awaitable;
namespace asio = detail::asio;
using SetupKind = NetworkGatewaySetupError::Kind;
using FailureKind = NetworkGatewayRuntimeFailure::Kind;

constexpr std::size_t kSocketPathLimit = 108;  // sizeof(sockaddr_un::sun_path)
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What the first read of a stream may take beyond the bridge token.
constexpr std::size_t kFirstReadBytes = 8192;

void name_thread(const char* name) {
  const std::string truncated = std::string(name).substr(0, 15);  // Linux keeps 15 bytes
  pthread_setname_np(pthread_self(), truncated.c_str());
}

base::ErrorPtr os_cause(int errnum) { return std::make_shared<const base::OsError>(errnum); }

GatewayOwnerError setup_error(SetupKind kind, std::string path, base::ErrorPtr cause = nullptr) {
  return GatewayOwnerError(
      GatewayOwnerError::Kind::Setup,
      std::make_shared<const NetworkGatewaySetupError>(kind, std::move(path), std::move(cause)));
}

GatewayOwnerError runtime_error(NetworkGatewayRuntimeError error) {
  return GatewayOwnerError(GatewayOwnerError::Kind::RuntimeFailed,
                           std::make_shared<const NetworkGatewayRuntimeError>(std::move(error)));
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// What the owner and the gateway thread share.
struct ThreadShared {
  // Startup channel: one readiness message, or closed without one.
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool startup_closed = false;
  bool receiver_gone = false;
  // Shutdown signal, delivered into the thread's I/O context while it exists.
  bool stop_sent = false;
  asio::io_context* io = nullptr;
  std::function<void()> on_stop;
  // The thread's end.
  std::atomic<bool> ended{false};
  std::optional<NetworkGatewayRuntimeFailure> failure;
  bool panicked = false;

  void send_stop() {
    std::lock_guard lock(mutex);
    if (stop_sent) return;
    stop_sent = true;
    if (io != nullptr) asio::post(*io, on_stop);
  }
};

struct StopState {
  explicit StopState(const asio::any_io_executor& executor) : notifier(executor) {}
  detail::Notifier notifier;
  bool stopped = false;
};

// A listening socket that was shut down stays readable while accept finds nothing.
bool listener_shut_down(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool transient_accept_error(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

awaitable<void> serve_private_stream(detail::ScopePtr scope, int fd,
                                     detail::TrySemaphore::Permit permit,
                                     detail::DescriptorBudget::Claim descriptors,
                                     std::shared_ptr<detail::GatewayInner> inner,
                                     std::shared_ptr<const BridgeIngressToken> token) {
  auto executor = co_await asio::this_coro::executor;
  // The connection's claim on the descriptor budget, given back when the task ends.
  const detail::DescriptorBudget::Claim held = std::move(descriptors);
  detail::ClientIo client(executor, fd);
  auto link = detail::Scope::link(scope, [&client] { client.close(); });
  {
    detail::Watchdog watchdog(executor, detail::deadline_after(inner->config.handshake_timeout),
                              [&client] { client.close(); });
    // The bridge writes the token and the client's first bytes back to back: one read
    // usually takes both, and what follows the token is kept for the protocol.
    std::array<std::uint8_t, kBridgeTokenBytes + kFirstReadBytes> received{};
    std::size_t got = 0;
    bool ended = false;  // the stream ended or failed before the whole token came
    while (got < kBridgeTokenBytes && !ended) {
      auto n = co_await detail::receive_some(client, received.data() + got, received.size() - got);
      ended = !n || *n == 0;
      if (!ended) got += *n;
    }
    const bool ok = !ended && !watchdog.fired() &&
                    token->equals(std::span(received).first<kBridgeTokenBytes>());
    if (ok) client.buffered.assign(received.begin() + kBridgeTokenBytes, received.begin() + got);
    base::secure_wipe(received);
    if (!ok) co_return;  // closed without a byte written
  }
  permit.release();  // admission counts only connections still presenting their token
  client.preamble = ingress_preamble(inner->key);
  client.preamble_left = kPreambleBytes;
  (void)co_await detail::serve_connection(inner, client, scope);
  ::shutdown(client.fd(), SHUT_RDWR);
}

awaitable<std::expected<void, NetworkGatewayRuntimeFailure>> serve_gateway(
    asio::local::stream_protocol::acceptor& acceptor, std::shared_ptr<StopState> stop,
    std::shared_ptr<detail::GatewayInner> inner, std::shared_ptr<const BridgeIngressToken> token) {
  auto executor = co_await asio::this_coro::executor;
  detail::TrySemaphore admission(inner->config.max_concurrent_connections);
  detail::TaskSet tasks(executor);
  std::optional<NetworkGatewayRuntimeFailure> failure;
  asio::steady_timer pause(executor);
  while (!stop->stopped) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(asio::socket_base::wait_read, detail::nothrow(ec));
    if (stop->stopped) break;
    if (ec) {
      failure.emplace(FailureKind::Listener, os_cause(ec.value()));
      break;
    }
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int errnum = errno;
      if (errnum == EAGAIN && listener_shut_down(acceptor.native_handle())) {
        // Readable, yet nothing to accept, for good: without this the loop would spin.
        failure.emplace(FailureKind::Listener, os_cause(EINVAL));
        break;
      }
      if (errnum == EAGAIN || errnum == EINTR || errnum == ECONNABORTED) continue;
      if (transient_accept_error(errnum)) {
        // The host shares its descriptor table with every sandbox: running out for a
        // moment must not end this sandbox's network. Pause, then accept again.
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(detail::nothrow(ec));
        continue;
      }
      failure.emplace(FailureKind::Listener, os_cause(errnum));
      break;
    }
    auto permit = admission.try_acquire();
    using Use = detail::DescriptorBudget::Use;
    auto claim =
        permit ? detail::DescriptorBudget::process().try_claim(Use::Connection) : std::nullopt;
    if (!claim) {
      // Over the admission limit or the descriptor budget: closed at once, nothing read
      // or written.
      detail::shut_down(fd);
      ::close(fd);
      continue;
    }
    tasks.spawn([fd, permit = std::make_shared<detail::TrySemaphore::Permit>(std::move(*permit)),
                 claim = std::make_shared<detail::DescriptorBudget::Claim>(std::move(*claim)),
                 inner, token](detail::ScopePtr scope) {
      return serve_private_stream(std::move(scope), fd, std::move(*permit), std::move(*claim),
                                  inner, token);
    });
  }
  boost::system::error_code ignored;
  detail::shut_down(acceptor.native_handle());  // a forked copy must not go on taking clients
  acceptor.close(ignored);
  tasks.abort_all();
  co_await tasks.drained();
  // No connection is left to arm a deadline: the shared timer must not keep the context.
  detail::Deadlines::of(executor).release();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, NetworkGatewayRuntimeFailure>{};
}

awaitable<void> watch_stop(std::shared_ptr<StopState> stop,
                           asio::local::stream_protocol::acceptor& acceptor,
                           asio::steady_timer& pause_timer_unused) {
  (void)pause_timer_unused;
  co_await stop->notifier.wait(std::nullopt);
  stop->stopped = true;
  boost::system::error_code ignored;
  acceptor.cancel(ignored);
}

void run_gateway(std::shared_ptr<ThreadShared> shared, NetworkGateway gateway, int listener_fd,
                 std::shared_ptr<const BridgeIngressToken> token) {
  name_thread("burrowkit-network-gateway");
  // splice(2) into a socket whose peer has gone raises SIGPIPE at the calling thread (it
  // takes no MSG_NOSIGNAL), and a host that has not ignored the signal (Python does, a
  // C++ host need not) would die of it whenever a sandboxed command closes a download.
  // Blocked here, it stays pending on this thread, and the call fails with EPIPE.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::optional<NetworkGatewayRuntimeFailure> result;
  try {
    asio::io_context io(1);
    auto inner = gateway.inner();
    inner->resolver->attach(io);
    asio::local::stream_protocol::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), listener_fd, ec);
    if (ec) {
      ::close(listener_fd);
      result.emplace(FailureKind::ListenerRegistration, os_cause(ec.value()));
      std::lock_guard lock(shared->mutex);
      shared->startup_closed = true;
      shared->changed.notify_all();
    } else {
      auto stop = std::make_shared<StopState>(io.get_executor());
      bool receiver_gone = false;
      {
        std::lock_guard lock(shared->mutex);
        receiver_gone = shared->receiver_gone;
        if (!receiver_gone) {
          shared->ready = true;
          shared->io = &io;
          shared->on_stop = [stop] { stop->notifier.notify(); };
          if (shared->stop_sent) asio::post(io, shared->on_stop);
        }
        shared->changed.notify_all();
      }
      if (receiver_gone) {
        result.emplace(FailureKind::StartupReceiverClosed);
      } else {
        asio::steady_timer unused(io);
        asio::co_spawn(io, watch_stop(stop, acceptor, unused), asio::detached);
        asio::co_spawn(
            io, serve_gateway(acceptor, stop, inner, token),
            [&result, inner, stop](std::exception_ptr error,
                                   std::expected<void, NetworkGatewayRuntimeFailure> served) {
              // Lookups still pending in the stub resolver, and the stop
              // watcher when the service ended on its own, would keep the
              // context running.
              inner->resolver->detach();
              stop->notifier.notify();
              if (error) std::rethrow_exception(error);
              if (!served) result = std::move(served.error());
            });
        io.run();
      }
      std::lock_guard lock(shared->mutex);
      shared->io = nullptr;
      shared->on_stop = nullptr;  // it holds a timer of this context
    }
    inner->resolver->detach();
  } catch (const std::bad_alloc&) {
    std::lock_guard lock(shared->mutex);
    shared->panicked = true;
    shared->startup_closed = true;
    shared->changed.notify_all();
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->failure = std::move(result);
    if (!shared->ready) {
      shared->startup_closed = true;
      shared->changed.notify_all();
    }
  }
  shared->ended.store(true, std::memory_order_release);
}

// Joins a gateway thread that did not stop in time, then removes its directory.
struct GatewayThreadRecovery {
  std::thread thread;
  std::optional<std::string> directory;
};

void retain_gateway_thread(std::thread thread, std::optional<std::string> directory) {
  auto record = std::make_shared<GatewayThreadRecovery>(
      GatewayThreadRecovery{std::move(thread), std::move(directory)});
  try {
    std::thread recovery([record] {
      name_thread("burrowkit-network-gateway-recovery");
      record->thread.join();
      if (record->directory) remove_tree(*record->directory);
    });
    recovery.detach();  // it owns the gateway thread until that ends; never joined
  } catch (const std::system_error&) {
    // No recovery thread: the gateway thread runs on detached and the directory stays.
    record->thread.detach();
  }
}

// Whether two paths have the same components ("/tmp/" and "/tmp//." are "/tmp").
bool same_components(const std::string& a, const std::string& b) {
  auto components = [](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(path)) {
      const std::string text = part.string();
      if (!text.empty() && text != ".") out.push_back(text);
    }
    return out;
  };
  return components(a) == components(b);
}

std::string system_temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return value;
  return "/tmp";
}

}  // namespace

namespace detail {

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A connection made through the pinned inode that the listener accepts proves the inode
// is the listener's.
std::expected<base::UniqueFd, base::ErrorPtr> pin_own_socket(const std::string& path,
                                                             int listener) {
  base::UniqueFd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned) return std::unexpected(os_cause(errno));
  const auto replaced = [] {
    return std::unexpected(std::make_shared<const IoError>(
        IoError::text("the path no longer names the gateway's own socket")));
  };
  struct stat status {};
  if (::fstat(pinned.get(), &status) != 0) return std::unexpected(os_cause(errno));
  if (!S_ISSOCK(status.st_mode)) return replaced();
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(os_cause(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string through = descriptor_path(pinned.get());
  std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return replaced();
  }
  base::UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted) return replaced();
  return pinned;
}

}  // namespace detail

std::expected<std::thread, int> GatewayThreadSpawner::spawn(std::function<void()> body) const {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().value());
  }
}

struct GatewayRuntime::State {
  std::shared_ptr<ThreadShared> shared;
  bool stop_pending = true;  // the shutdown signal has not been sent or dropped yet
  std::string directory_path;
  bool owns_directory = true;
  std::shared_ptr<const BridgeIngressToken> token;
  std::optional<std::thread> thread;
  base::UniqueFd pinned;

  std::expected<void, GatewayOwnerError> join_thread() {
    thread->join();
    thread.reset();
    if (shared->panicked)
      return std::unexpected(runtime_error(NetworkGatewayRuntimeError::panicked()));
    if (shared->failure) {
      return std::unexpected(runtime_error(NetworkGatewayRuntimeError::failed(*shared->failure)));
    }
    return {};
  }
};

GatewayRuntime::GatewayRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}
GatewayRuntime::GatewayRuntime(GatewayRuntime&&) noexcept = default;
GatewayRuntime& GatewayRuntime::operator=(GatewayRuntime&& other) noexcept {
  if (this != &other) {
    { GatewayRuntime previous(std::move(*this)); }  // stopped and released here
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<GatewayRuntime, GatewayOwnerError> GatewayRuntime::start(
    compose::EffectiveNetworkPolicy policy, const GatewayConfig& config) {
  return start(std::move(policy), config, ResolverFiles{});
}

std::expected<GatewayRuntime, GatewayOwnerError> GatewayRuntime::start(
    compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const ResolverFiles& resolver_files) {
  return start(std::move(policy), config, resolver_files, GatewayThreadSpawner{});
}

std::expected<GatewayRuntime, GatewayOwnerError> GatewayRuntime::start(
    compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const ResolverFiles& resolver_files, const GatewayThreadSpawner& spawner) {
  auto gateway = NetworkGateway::with_system_resolver(std::move(policy), config, resolver_files);
  if (!gateway) {
    return std::unexpected(
        GatewayOwnerError(GatewayOwnerError::Kind::Initialization,
                          std::make_shared<const GatewayError>(std::move(gateway.error()))));
  }
  auto token = std::make_shared<BridgeIngressToken>();
  if (auto filled = base::fill_random(token->mutable_bytes()); !filled) {
    return std::unexpected(
        GatewayOwnerError(GatewayOwnerError::Kind::BridgeTokenGeneration,
                          std::make_shared<const base::OsError>(filled.error())));
  }

  // The private directory: mkdtemp creates it with mode 0700, so it is never open to
  // others, not even for a moment.
  std::vector<std::string> candidates = {system_temp_dir()};
  if (!same_components(candidates[0], "/tmp")) candidates.push_back("/tmp");
  std::optional<GatewayOwnerError> last;
  std::string directory, socket_path;
  for (const std::string& parent : candidates) {
    std::string name = (std::filesystem::path(parent) / ".burrowkit-network-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      const int errnum = errno;
      last = setup_error(SetupKind::TemporaryDirectory, parent,
                         std::make_shared<const IoError>(IoError::text(
                             base::os_error_text(errnum) + " at path " + base::quoted(name))));
      continue;
    }
    std::string path = name + "/gateway.sock";
    if (path.size() >= kSocketPathLimit) {
      remove_tree(name);
      last = setup_error(SetupKind::SocketPathTooLong, path);
      continue;
    }
    directory = std::move(name);
    socket_path = std::move(path);
    break;
  }
  if (directory.empty()) {
    return std::unexpected(last.value_or(setup_error(SetupKind::NoTemporaryDirectory, {})));
  }

  auto fail_setup = [&](SetupKind kind, const std::string& path, int errnum) {
    remove_tree(directory);
    return std::unexpected(setup_error(kind, path, os_cause(errnum)));
  };
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail_setup(SetupKind::SocketBind, socket_path, errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail_setup(SetupKind::SocketBind, socket_path, errno);
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail_setup(SetupKind::SocketNonblocking, socket_path, errno);
  }
  auto pinned = detail::pin_own_socket(socket_path, listener.get());
  if (!pinned) {
    remove_tree(directory);
    return std::unexpected(setup_error(SetupKind::SocketPin, socket_path, pinned.error()));
  }
  // Through the pinned inode: the path may name something else by now, and chmod would
  // follow a link there.
  if (::chmod(detail::descriptor_path(pinned->get()).c_str(), 0600) != 0) {
    return fail_setup(SetupKind::DirectoryPermissions, socket_path, errno);
  }

  auto state = std::make_unique<State>();
  state->shared = std::make_shared<ThreadShared>();
  state->directory_path = directory;
  state->token = token;
  state->pinned = std::move(*pinned);
  auto spawned = spawner.spawn([shared = state->shared, gateway = *gateway, fd = listener.get(),
                                token = std::shared_ptr<const BridgeIngressToken>(token)] {
    run_gateway(shared, gateway, fd, token);
  });
  if (!spawned) {
    // The listener, the pinned descriptor and the gateway go with this scope.
    remove_tree(directory);
    return std::unexpected(setup_error(SetupKind::ThreadSpawn, {}, os_cause(spawned.error())));
  }
  (void)listener.release();  // the gateway thread's now
  state->thread.emplace(std::move(*spawned));

  std::unique_lock lock(state->shared->mutex);
  const bool answered = state->shared->changed.wait_for(
      lock, std::chrono::milliseconds(kStartupTimeoutMs),
      [&] { return state->shared->ready || state->shared->startup_closed; });
  if (answered && state->shared->ready) {
    lock.unlock();
    return GatewayRuntime(std::move(state));
  }
  state->shared->receiver_gone = true;
  lock.unlock();
  auto error = answered ? NetworkGatewayRuntimeError::startup_channel_closed()
                        : NetworkGatewayRuntimeError::startup_timeout(kStartupTimeoutMs);
  state->shared->send_stop();
  state->stop_pending = false;
  retain_gateway_thread(std::move(*state->thread), state->directory_path);
  state->thread.reset();
  state->owns_directory = false;
  return std::unexpected(runtime_error(std::move(error)));
}

GatewayRuntime::~GatewayRuntime() {
  if (!state_) return;
  if (!shutdown() && state_->thread) {
    std::optional<std::string> directory;
    if (state_->owns_directory) directory = state_->directory_path;
    state_->owns_directory = false;
    retain_gateway_thread(std::move(*state_->thread), std::move(directory));
    state_->thread.reset();
  }
  if (state_->owns_directory) remove_tree(state_->directory_path);
}

std::expected<void, GatewayOwnerError> GatewayRuntime::check_health() {
  if (!state_->thread || !state_->shared->ended.load(std::memory_order_acquire)) return {};
  if (state_->stop_pending) {
    state_->shared->send_stop();
    state_->stop_pending = false;
  }
  auto joined = state_->join_thread();
  if (!joined) return joined;
  return std::unexpected(runtime_error(NetworkGatewayRuntimeError::failed(
      NetworkGatewayRuntimeFailure(FailureKind::StoppedBeforeProcess))));
}

std::expected<void, GatewayOwnerError> GatewayRuntime::detach_host_names() {
  if (!state_->owns_directory) return {};
  // Ownership ends only once both names are gone: after a failure the directory is
  // removed with the gateway, as any other left behind.
  const std::string path = socket_path();
  struct stat pinned_status {};
  struct stat path_status {};
  if (::fstat(state_->pinned.get(), &pinned_status) != 0) {
    return std::unexpected(setup_error(SetupKind::SocketDetach, path, os_cause(errno)));
  }
  if (::lstat(path.c_str(), &path_status) != 0) {
    return std::unexpected(setup_error(SetupKind::SocketDetach, path, os_cause(errno)));
  }
  if (!S_ISSOCK(path_status.st_mode) || path_status.st_dev != pinned_status.st_dev ||
      path_status.st_ino != pinned_status.st_ino) {
    return std::unexpected(setup_error(SetupKind::SocketChanged, path));
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(setup_error(SetupKind::SocketDetach, path, os_cause(errno)));
  }
  if (::rmdir(state_->directory_path.c_str()) != 0) {
    return std::unexpected(
        setup_error(SetupKind::DirectoryDetach, state_->directory_path, os_cause(errno)));
  }
  state_->owns_directory = false;
  return {};
}

std::expected<void, GatewayOwnerError> GatewayRuntime::shutdown() {
  if (state_->stop_pending) {
    state_->shared->send_stop();
    state_->stop_pending = false;
  }
  if (!state_->thread) return {};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownTimeoutMs);
  while (!state_->shared->ended.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          runtime_error(NetworkGatewayRuntimeError::shutdown_timeout(kShutdownTimeoutMs)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state_->join_thread();
}

std::span<const std::uint8_t, 32> GatewayRuntime::bridge_token() const {
  return state_->token->bytes();
}
int GatewayRuntime::pinned_socket() const { return state_->pinned.get(); }
std::string GatewayRuntime::socket_path() const { return state_->directory_path + "/gateway.sock"; }
const std::string& GatewayRuntime::directory_path() const { return state_->directory_path; }

}  // namespace burrowkit::proxy
