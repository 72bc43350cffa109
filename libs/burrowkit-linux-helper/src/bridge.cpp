#include "burrowkit/helper/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "burrowkit/helper/io.hpp"

namespace burrowkit::helper {

namespace {

using BridgeOp = LinuxBridgeOperation;

LinuxBridgeError bridge_failed(BridgeOp operation) {
  return LinuxBridgeError::operation(operation, IoError::last());
}

// Linux keeps 15 bytes of a thread name; longer names are cut there.
void set_thread_name(std::string_view name) {
  char truncated[16] = {};
  std::memcpy(truncated, name.data(), std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), truncated);
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void kill_and_reap(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    siginfo_t info;
    while (waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &info,
                  WEXITED | __WALL) < 0 &&
           errno == EINTR) {
    }
    return;
  }
  bridge::terminate_bridge(pid);
}

// Copies until the end of input; false on a read or write failure.
bool copy_stream(int from, int to) {
  std::uint8_t buffer[16384];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(to, std::span(buffer, static_cast<std::size_t>(n)))) return false;
  }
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

struct BridgeShared {
  std::string gateway_path;
  std::size_t limit;
  const BridgeToken& token;
  std::atomic<std::size_t> active{0};
};

void serve_connection(BridgeShared& shared, base::UniqueFd client) noexcept try {
  set_thread_name("burrowkit-network-bridge");
  base::UniqueFd gateway(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool fits = shared.gateway_path.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, shared.gateway_path.data(), shared.gateway_path.size());
  if (gateway && fits &&
      connect(gateway.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)bridge::relay(client.get(), gateway.get(), shared.token);
  }
  shared.active.fetch_sub(1);
} catch (...) {
  // Out of memory in one relay: that connection is dropped, the bridge goes on.
  shared.active.fetch_sub(1);
}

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
  base::UniqueFd client_copy(fcntl(client_fd, F_DUPFD_CLOEXEC, 3));
  if (!client_copy) return std::unexpected(bridge_failed(BridgeOp::RelayToGateway));
  base::UniqueFd gateway_copy(fcntl(gateway_fd, F_DUPFD_CLOEXEC, 3));
  if (!gateway_copy) return std::unexpected(bridge_failed(BridgeOp::RelayToGateway));

  std::atomic<bool> panicked{false};
  std::optional<IoError> upstream_error;
  std::thread upstream;
  try {
    upstream = std::thread([&, from = std::move(client_copy), to = std::move(gateway_copy)] {
      try {
        if (!copy_stream(from.get(), to.get())) upstream_error = IoError::last();
        shutdown(to.get(), SHUT_WR);
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(LinuxBridgeError::operation(BridgeOp::RelayToGateway,
                                                       IoError::from_errno(error.code().value())));
  }
  const bool downstream_ok = copy_stream(gateway_fd, client_fd);
  const IoError downstream_error = downstream_ok ? IoError::other("") : IoError::last();
  shutdown(client_fd, SHUT_RDWR);
  upstream.join();
  if (panicked) return std::unexpected(LinuxBridgeError::relay_panicked());
  if (upstream_error) {
    return std::unexpected(LinuxBridgeError::operation(BridgeOp::RelayToGateway, *upstream_error));
  }
  if (!downstream_ok) {
    return std::unexpected(LinuxBridgeError::operation(BridgeOp::RelayToClient, downstream_error));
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

  auto shared = new BridgeShared{gateway_path, connection_limit, token};  // lives until exit
  while (true) {
    base::UniqueFd client(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return bridge_failed(BridgeOp::AcceptConnection);
    }
    // Beyond the limit a connection is closed at once rather than queued.
    if (shared->active.fetch_add(1) >= shared->limit) {
      shared->active.fetch_sub(1);
      continue;
    }
    // Each relay thread lives as long as its connection and is never joined: nothing waits
    // for it, and the bridge process ends with the helper's run.
    try {
      std::thread(serve_connection, std::ref(*shared), std::move(client)).detach();
    } catch (...) {
      shared->active.fetch_sub(1);
    }
  }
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
