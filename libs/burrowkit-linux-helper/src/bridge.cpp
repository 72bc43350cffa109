#include "burrowkit/helper/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/helper/io.hpp"

namespace burrowkit::helper {

namespace {

using BridgeOp = LinuxBridgeOperation;

LinuxBridgeError bridge_failed(BridgeOp operation) {
  return LinuxBridgeError::operation(operation, IoError::last());
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void kill_and_reap(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    // A host whose system call filter refuses signals through descriptors hands that
    // filter down to us: the bridge is then killed by its number, which is its own while
    // it is unreaped. Else the wait below would never end, and the sandbox with it.
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
      siginfo_t unreaped{};
      int waited;
      do {
        waited = waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &unreaped,
                        WEXITED | WNOHANG | WNOWAIT | __WALL);
      } while (waited != 0 && errno == EINTR);
      if (waited == 0) kill(pid, SIGKILL);
    }
    siginfo_t info;
    while (waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &info,
                  WEXITED | __WALL) < 0 &&
           errno == EINTR) {
    }
    return;
  }
  bridge::terminate_bridge(pid);
}

// A pipe's capacity as made, and as grown once a direction fills it (bulk data): fewer,
// larger moves then. Pipes are grown only for bulk, as the pages of every pipe count
// against the user's limit, which other processes of the same user share.
constexpr std::size_t kPipeBytes = 65536;
constexpr std::size_t kBulkPipeBytes = 1 << 20;

// One direction of a relay. Bytes move from `from` to `to` through a kernel pipe with
// splice(2), never through this process's memory. The pipe is filled only when it is
// empty (or holds no more than a connection's token), so a splice into it that would block
// always means `from` has nothing to give.
struct Direction {
  int from = -1;
  int to = -1;
  base::UniqueFd pipe_read, pipe_write;
  bool to_unix = false;  // `to` is the gateway's Unix socket
  std::size_t capacity = kPipeBytes;
  std::size_t pending = 0;  // bytes in the pipe
  bool ended = false;       // `from` reached its end
  bool done = false;        // ended, everything delivered, `to` shut for writing
  std::optional<IoError> error;
};

// Readiness as last reported: set by an event, cleared by a call that would block.
struct Readiness {
  bool readable = true;
  bool writable = true;
};

enum class Pumped { Blocked, OutOfTurn, Finished };

// Moves what it can until `from` has nothing, `to` takes nothing, the direction ends or
// `turn` chunks were read.
Pumped pump(Direction& d, Readiness& from, Readiness& to, int& turn) {
  while (!d.done && !d.error) {
    if (d.pending > 0) {
      if (!to.writable) return Pumped::Blocked;
      const ssize_t n = ::splice(d.pipe_read.get(), nullptr, d.to, nullptr, d.pending,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending -= static_cast<std::size_t>(n);
      } else if (n == 0) {
        d.error = IoError::unexpected_end();
      } else if (errno == EAGAIN) {
        to.writable = false;
        return Pumped::Blocked;
      } else if (errno != EINTR) {
        d.error = IoError::last();
      }
      continue;
    }
    if (d.ended) {
      ::shutdown(d.to, SHUT_WR);
      d.done = true;
      break;
    }
    if (!from.readable) return Pumped::Blocked;
    if (turn == 0) return Pumped::OutOfTurn;
    --turn;
    const ssize_t n = ::splice(d.from, nullptr, d.pipe_write.get(), nullptr, d.capacity,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.pending = static_cast<std::size_t>(n);
      if (d.pending == d.capacity && d.capacity < kBulkPipeBytes) {
        // Growing keeps what the pipe holds; when the limit refuses, the pipe stays as it is.
        const int grown = fcntl(d.pipe_write.get(), F_SETPIPE_SZ, static_cast<int>(kBulkPipeBytes));
        if (grown > 0) d.capacity = static_cast<std::size_t>(grown);
        // A Unix stream (the gateway's) queues no more than its sender's buffer, 200 KiB
        // by default: room for a whole pipe keeps the gateway's reads large. TCP sizes its
        // own buffers, and setting one would stop that.
        if (d.to_unix) {
          const int bytes = static_cast<int>(d.capacity);
          setsockopt(d.to, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
      }
    } else if (n == 0) {
      d.ended = true;
    } else if (errno == EAGAIN) {
      from.readable = false;
      return Pumped::Blocked;
    } else if (errno != EINTR) {
      d.error = IoError::last();
    }
  }
  return Pumped::Finished;
}

// Both directions of one connection, as the bridge always relayed them: the client's end
// of input (or a failure to read or deliver it) shuts the gateway's side for writing and
// the answer still flows; the end of the gateway's answer ends the whole relay.
struct RelayEngine {
  RelayEngine(int client_fd, int gateway_fd) {
    up.from = down.to = client_fd;
    up.to = down.from = gateway_fd;
    up.to_unix = true;
  }

  // Both pipes, non-blocking and close-on-exec; false with errno set when one cannot be made.
  bool open_pipes() {
    for (Direction* d : {&up, &down}) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      d->pipe_read.reset(ends[0]);
      d->pipe_write.reset(ends[1]);
    }
    return true;
  }

  // Runs both directions as far as they go; OutOfTurn when one still could move.
  Pumped run(int chunks) {
    int up_turn = chunks, down_turn = chunks;
    const Pumped downstream = pump(down, gateway, client, down_turn);
    if (finished()) return Pumped::Finished;
    const Pumped upstream = pump(up, client, gateway, up_turn);
    if (up.error && !up.done) {
      // Reading or delivering the client's bytes failed: the gateway hears the end of
      // the request all the same, and its answer still goes back.
      ::shutdown(up.to, SHUT_WR);
      up.done = true;
    }
    if (downstream == Pumped::OutOfTurn || upstream == Pumped::OutOfTurn) return Pumped::OutOfTurn;
    return Pumped::Blocked;
  }

  bool finished() const { return down.done || down.error.has_value(); }

  // The poll(2) events each end waits for while blocked.
  short client_events() const {
    return static_cast<short>((wants_read(up) ? POLLIN : 0) | (wants_write(down) ? POLLOUT : 0));
  }
  short gateway_events() const {
    return static_cast<short>((wants_read(down) ? POLLIN : 0) | (wants_write(up) ? POLLOUT : 0));
  }

  static bool wants_read(const Direction& d) {
    return !d.done && !d.error && !d.ended && d.pending == 0;
  }
  static bool wants_write(const Direction& d) { return !d.done && !d.error && d.pending > 0; }

  Direction up, down;
  Readiness client, gateway;
};

void mark_ready(Readiness& readiness, unsigned events) {
  // A hang-up or an error is read (an end or the error) and written (the error) at once.
  if (events & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) readiness.readable = true;
  if (events & (POLLOUT | POLLHUP | POLLERR)) readiness.writable = true;
}

// False only when the interface's flags can be read and do not say up.
bool loopback_is_up() {
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock || ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return true;
  return (request.ifr_flags & IFF_UP) != 0;
}

// Brings the loopback interface up and gives it 127.0.0.1.
std::expected<void, LinuxBridgeError> bring_loopback_up() {
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(bridge_failed(BridgeOp::HardenProcess));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  auto failure = [&] {
    auto error = bridge_failed(BridgeOp::BindListener);
    sock.reset();
    return std::unexpected(error);
  };
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return failure();
  if ((request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags |= IFF_UP;
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return failure();
  }
  ifreq address{};
  std::strncpy(address.ifr_name, "lo", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&address.ifr_addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ioctl(sock.get(), SIOCSIFADDR, &address) != 0 && errno != EPERM && errno != EEXIST) {
    return failure();
  }
  if (::close(sock.release()) != 0)
    return std::unexpected(bridge_failed(BridgeOp::CloseDescriptor));
  return {};
}

std::expected<base::UniqueFd, LinuxBridgeError> bind_listener() {
  auto attempt = [](int& error) -> base::UniqueFd {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      error = errno;
      return {};
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), SOMAXCONN) != 0) {
      error = errno;
      return {};
    }
    return fd;
  };
  int error = 0;
  base::UniqueFd fd = attempt(error);
  if (!fd && (error == EADDRNOTAVAIL || error == ENETUNREACH)) {
    if (auto up = bring_loopback_up(); !up) return std::unexpected(up.error());
    fd = attempt(error);
  } else if (fd && !loopback_is_up()) {
    // Current kernels let 127.0.0.1 be bound on an interface that is down; connecting to
    // it then fails, so the interface is brought up all the same.
    if (auto up = bring_loopback_up(); !up) return std::unexpected(up.error());
  }
  if (!fd)
    return std::unexpected(
        LinuxBridgeError::operation(BridgeOp::BindListener, IoError::from_errno(error)));
  return fd;
}

// How many chunks a direction moves before the other connections get their turn.
constexpr int kChunksPerTurn = 16;
// Empty pipes kept for the next connections instead of being closed and made again.
constexpr std::size_t kSparePipes = 64;

// The bridge process's one thread: an epoll loop over the listener and every relay. A
// connection costs no thread and no copy of its bytes; it is opened to the gateway at
// once, its token written ahead of the client's first bytes (the gateway answers nothing
// before them).
class BridgeLoop {
 public:
  BridgeLoop(std::string gateway_path, std::size_t limit, const BridgeToken& token)
      : gateway_path_(std::move(gateway_path)), limit_(limit), token_(token) {}

  LinuxBridgeError run(int listener) {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return bridge_failed(BridgeOp::AcceptConnection);
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.ptr = nullptr;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener, &listening) != 0) {
      return bridge_failed(BridgeOp::AcceptConnection);
    }
    epoll_event events[256];
    while (true) {
      const int n = epoll_wait(epoll_.get(), events, 256, again_.empty() ? -1 : 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return bridge_failed(BridgeOp::AcceptConnection);
      }
      touched_.swap(again_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          if (auto accepted = accept_all(listener); !accepted) return accepted.error();
          continue;
        }
        auto* end = static_cast<End*>(events[i].data.ptr);
        Connection* c = end->connection;
        mark_ready(end->is_client ? c->engine.client : c->engine.gateway, events[i].events);
        if (!c->queued) {
          c->queued = true;
          touched_.push_back(c);
        }
      }
      for (Connection* c : touched_) {
        c->queued = false;
        const Pumped pumped = c->engine.run(kChunksPerTurn);
        if (pumped == Pumped::Finished) {
          close_connection(c);
        } else if (pumped == Pumped::OutOfTurn) {
          c->queued = true;
          again_.push_back(c);
        }
      }
      touched_.clear();
    }
  }

 private:
  struct Connection;
  struct End {
    Connection* connection;
    bool is_client;
  };
  struct Connection {
    Connection(base::UniqueFd c, base::UniqueFd g)
        : client(std::move(c)), gateway(std::move(g)), engine(client.get(), gateway.get()) {}
    base::UniqueFd client, gateway;
    RelayEngine engine;
    End client_end{this, true}, gateway_end{this, false};
    bool queued = false;
  };

  std::expected<void, LinuxBridgeError> accept_all(int listener) {
    while (true) {
      base::UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        if (errno == EAGAIN) return {};
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return std::unexpected(bridge_failed(BridgeOp::AcceptConnection));
      }
      // Beyond the limit a connection is closed at once rather than queued.
      if (active_ >= limit_) continue;
      open_connection(std::move(client));
    }
  }

  // A connection the gateway cannot take is closed; the bridge goes on.
  void open_connection(base::UniqueFd client) {
    base::UniqueFd gateway = connect_gateway();
    if (!gateway) return;
    auto c = std::make_unique<Connection>(std::move(client), std::move(gateway));
    if (!take_pipes(c->engine)) return;
    // The token goes first through the pipe towards the gateway, and the request, when it
    // is there already, right behind it: the gateway then gets both in one write.
    Direction& up = c->engine.up;
    const auto token = token_.bytes();
    if (write(up.pipe_write.get(), token.data(), token.size()) !=
        static_cast<ssize_t>(token.size())) {
      return;
    }
    up.pending = token.size();
    const ssize_t n = splice(up.from, nullptr, up.pipe_write.get(), nullptr,
                             up.capacity - up.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      up.pending += static_cast<std::size_t>(n);
    } else if (n == 0) {
      up.ended = true;
    } else if (errno == EAGAIN) {
      c->engine.client.readable = false;
    }  // any other failure shows again on the next read
    for (End* end : {&c->client_end, &c->gateway_end}) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.ptr = end;
      const int fd = end->is_client ? c->client.get() : c->gateway.get();
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return;
    }
    ++active_;
    // The request is often there already: it is tried in this round, not after a wait.
    c->engine.gateway.readable = false;
    c->queued = true;
    touched_.push_back(c.release());
  }

  // Connected, then non-blocking.
  base::UniqueFd connect_gateway() {
    base::UniqueFd gateway(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!gateway || gateway_path_.size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, gateway_path_.data(), gateway_path_.size());
    auto* address = reinterpret_cast<sockaddr*>(&addr);
    if (connect(gateway.get(), address, sizeof addr) == 0) return gateway;
    if (errno != EAGAIN) return {};
    // The gateway's backlog is full: wait for room, as a blocking connect does.
    if (fcntl(gateway.get(), F_SETFL, 0) != 0 ||
        connect(gateway.get(), address, sizeof addr) != 0 ||
        fcntl(gateway.get(), F_SETFL, O_NONBLOCK) != 0) {
      return {};
    }
    return gateway;
  }

  bool take_pipes(RelayEngine& engine) {
    for (Direction* d : {&engine.up, &engine.down}) {
      if (!spare_pipes_.empty()) {
        d->pipe_read = std::move(spare_pipes_.back().first);
        d->pipe_write = std::move(spare_pipes_.back().second);
        spare_pipes_.pop_back();
        continue;
      }
      int ends[2];
      if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      d->pipe_read.reset(ends[0]);
      d->pipe_write.reset(ends[1]);
    }
    return true;
  }

  void close_connection(Connection* c) {
    std::unique_ptr<Connection> owned(c);
    --active_;
    // Closing the descriptors also takes them out of the epoll set, and ends the client's
    // stream as a shutdown would.
    for (Direction* d : {&c->engine.up, &c->engine.down}) {
      if (d->pending == 0 && d->capacity == kPipeBytes && d->pipe_read &&
          spare_pipes_.size() < kSparePipes) {
        spare_pipes_.emplace_back(std::move(d->pipe_read), std::move(d->pipe_write));
      }
    }
  }

  std::string gateway_path_;
  std::size_t limit_;
  const BridgeToken& token_;
  std::size_t active_ = 0;
  base::UniqueFd epoll_;
  // Connections to run in this round, and those that ran out of turn for the next.
  std::vector<Connection*> touched_, again_;
  std::vector<std::pair<base::UniqueFd, base::UniqueFd>> spare_pipes_;
};

}  // namespace

namespace bridge {

std::expected<int, LinuxBridgeError> move_fd_above_standard_streams(int fd) {
  if (fd >= 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(bridge_failed(BridgeOp::MoveDescriptor));
  if (::close(fd) != 0) {
    auto error = bridge_failed(BridgeOp::CloseDescriptor);
    ::close(moved);
    return std::unexpected(error);
  }
  return moved;
}

std::expected<void, LinuxBridgeError> close_fd(int fd) {
  if (::close(fd) != 0) return std::unexpected(bridge_failed(BridgeOp::CloseDescriptor));
  return {};
}

void terminate_bridge(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
}

std::expected<void, LinuxBridgeError> relay(int client_fd, int gateway_fd,
                                            const BridgeToken& token) {
  if (auto sent = write_all(gateway_fd, token.bytes()); !sent) {
    return std::unexpected(LinuxBridgeError::operation(BridgeOp::ConnectGateway, sent.error()));
  }
  const int client_flags = fcntl(client_fd, F_GETFL);
  const int gateway_flags = fcntl(gateway_fd, F_GETFL);
  if (client_flags < 0 || gateway_flags < 0) {
    return std::unexpected(bridge_failed(BridgeOp::RelayToGateway));
  }
  RelayEngine engine(client_fd, gateway_fd);
  if (!engine.open_pipes() || fcntl(client_fd, F_SETFL, client_flags | O_NONBLOCK) != 0 ||
      fcntl(gateway_fd, F_SETFL, gateway_flags | O_NONBLOCK) != 0) {
    auto error = bridge_failed(BridgeOp::RelayToGateway);
    fcntl(client_fd, F_SETFL, client_flags);
    return std::unexpected(error);
  }
  std::optional<IoError> wait_error;
  while (engine.run(INT_MAX) != Pumped::Finished) {
    pollfd ends[2] = {{client_fd, engine.client_events(), 0},
                      {gateway_fd, engine.gateway_events(), 0}};
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      wait_error = IoError::last();
      break;
    }
    mark_ready(engine.client, static_cast<unsigned>(ends[0].revents));
    mark_ready(engine.gateway, static_cast<unsigned>(ends[1].revents));
  }
  shutdown(client_fd, SHUT_RDWR);
  fcntl(client_fd, F_SETFL, client_flags);
  fcntl(gateway_fd, F_SETFL, gateway_flags);
  if (engine.up.error) {
    return std::unexpected(LinuxBridgeError::operation(BridgeOp::RelayToGateway, *engine.up.error));
  }
  if (engine.down.error || wait_error) {
    return std::unexpected(LinuxBridgeError::operation(
        BridgeOp::RelayToClient, engine.down.error ? *engine.down.error : *wait_error));
  }
  return {};
}

LinuxBridgeError run_bridge(const std::string& gateway_path, std::size_t connection_limit,
                            const BridgeToken& token, pid_t helper_pid, int ready_fd) {
  // Standard streams lead nowhere: the command's output is not the bridge's to write to.
  {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) return bridge_failed(BridgeOp::DetachStandardStreams);
    auto in_moved = move_fd_above_standard_streams(in);
    if (!in_moved) return in_moved.error();
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) return bridge_failed(BridgeOp::DetachStandardStreams);
    auto out_moved = move_fd_above_standard_streams(out);
    if (!out_moved) return out_moved.error();
    if (dup2(*in_moved, 0) < 0 || dup2(*out_moved, 1) < 0 || dup2(*out_moved, 2) < 0) {
      return bridge_failed(BridgeOp::DetachStandardStreams);
    }
    if (auto closed = close_fd(*in_moved); !closed) return closed.error();
    if (auto closed = close_fd(*out_moved); !closed) return closed.error();
  }

  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return bridge_failed(BridgeOp::HardenProcess);
  if (getppid() != helper_pid) return LinuxBridgeError::parent_exited();
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return bridge_failed(BridgeOp::HardenProcess);
  }

  auto listener = bind_listener();
  if (!listener) return listener.error();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return bridge_failed(BridgeOp::ReadListenerAddress);
  }
  // The port travels in network order, which is how the socket address holds it.
  std::uint8_t port_bytes[2];
  std::memcpy(port_bytes, &bound.sin_port, 2);
  if (auto written = write_all(ready_fd, port_bytes); !written) {
    return LinuxBridgeError::operation(BridgeOp::WriteReadyPort, written.error());
  }
  ::close(ready_fd);

  if (fcntl(listener->get(), F_SETFL, O_NONBLOCK) != 0) {
    return bridge_failed(BridgeOp::AcceptConnection);
  }
  // Accepted sockets inherit it: the answer to a small request goes back at once, not
  // after the command's next acknowledgement.
  const int one = 1;
  setsockopt(listener->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Lives until the process ends, which is how the bridge ends.
  auto* loop = new BridgeLoop(gateway_path, connection_limit, token);
  return loop->run(listener->get());
}

}  // namespace bridge

LocalGatewayBridge::LocalGatewayBridge(LocalGatewayBridge&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), port_(other.port_) {
  other.pid_ = -1;
}

LocalGatewayBridge::~LocalGatewayBridge() {
  if (pid_ > 0) kill_and_reap(pid_, pidfd_.get());
}

std::expected<LocalGatewayBridge, LinuxBridgeError> LocalGatewayBridge::start(
    const std::string& gateway_path, std::size_t connection_limit, int channel_fd,
    const BridgeToken& token) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(bridge_failed(BridgeOp::CreateReadyPipe));
  auto read_moved = bridge::move_fd_above_standard_streams(ends[0]);
  if (!read_moved) {
    ::close(ends[1]);
    return std::unexpected(read_moved.error());
  }
  base::UniqueFd read_end(*read_moved);
  auto write_moved = bridge::move_fd_above_standard_streams(ends[1]);
  if (!write_moved) return std::unexpected(write_moved.error());
  base::UniqueFd write_end(*write_moved);

  const pid_t helper_pid = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(LinuxBridgeError::fork(IoError::last()));
  if (pid == 0) {
    ::close(read_end.release());
    ::close(channel_fd);
    (void)bridge::run_bridge(gateway_path, connection_limit, token, helper_pid,
                             write_end.release());
    _exit(1);
  }

  base::UniqueFd pidfd(pidfd_open(pid));
  auto give_up = [&](LinuxBridgeError error) {
    kill_and_reap(pid, pidfd.get());
    return std::unexpected(std::move(error));
  };
  if (::close(write_end.release()) != 0) return give_up(bridge_failed(BridgeOp::CloseDescriptor));
  const int flags = fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return give_up(bridge_failed(BridgeOp::ReadReadyPort));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::uint8_t port_bytes[2];
  std::size_t got = 0;
  while (got < 2) {
    const ssize_t n = ::read(read_end.get(), port_bytes + got, 2 - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return give_up(LinuxBridgeError::operation(
          BridgeOp::ReadReadyPort, IoError::other("bridge child closed the readiness pipe")));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return give_up(bridge_failed(BridgeOp::ReadReadyPort));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return give_up(LinuxBridgeError::startup_timed_out());
    pollfd waiting{read_end.get(), POLLIN, 0};
    const int ready =
        poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return give_up(bridge_failed(BridgeOp::ReadReadyPort));
    }
    if (ready == 0) return give_up(LinuxBridgeError::startup_timed_out());
  }
  const std::uint16_t port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  if (port == 0) return give_up(LinuxBridgeError::zero_port());
  return LocalGatewayBridge(pid, std::move(pidfd), port);
}

void LocalGatewayBridge::configure_command(std::map<std::string, std::string>& environment) const {
  static constexpr const char* kHttpVariables[] = {
      "HTTP_PROXY",
      "HTTPS_PROXY",
      "WS_PROXY",
      "WSS_PROXY",
      "FTP_PROXY",
      "YARN_HTTP_PROXY",
      "YARN_HTTPS_PROXY",
      "NPM_CONFIG_HTTP_PROXY",
      "NPM_CONFIG_HTTPS_PROXY",
      "NPM_CONFIG_PROXY",
      "BUNDLE_HTTP_PROXY",
      "BUNDLE_HTTPS_PROXY",
      "PIP_PROXY",
      "DOCKER_HTTP_PROXY",
      "DOCKER_HTTPS_PROXY",
  };
  auto lower = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(port_);
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(port_);
  for (const char* name : kHttpVariables) {
    environment[name] = http;
    environment[lower(name)] = http;
  }
  environment["ALL_PROXY"] = socks;
  environment["all_proxy"] = socks;
  environment.erase("NO_PROXY");
  environment.erase("no_proxy");
}

std::expected<std::optional<LocalGatewayBridge>, LinuxHardeningError> start_gateway_bridge(
    channel::HelperNetworkMode mode, int channel_fd, const EnvironmentLookup& environment) {
  if (!channel::uses_gateway(mode)) return std::optional<LocalGatewayBridge>();
  auto settings = gateway_settings(environment);
  if (!settings) return std::unexpected(settings.error());
  BridgeToken token;
  if (auto read = read_exact(channel_fd, token.mutable_bytes()); !read) {
    return std::unexpected(
        LinuxHardeningError::operation(LinuxHardeningOperation::BridgeTokenRead, read.error()));
  }
  auto bridge = LocalGatewayBridge::start(settings->socket_path, settings->connection_limit,
                                          channel_fd, token);
  if (!bridge) return std::unexpected(LinuxHardeningError::gateway_bridge(bridge.error()));
  return std::optional<LocalGatewayBridge>(std::move(*bridge));
}

}  // namespace burrowkit::helper
