// Real servers on 127.0.0.1 for the gateway's black-box tests: a TCP echo server, a
// scripted HTTP origin, a small DNS server, and a client that talks to a running
// gateway through its private socket with the bridge token.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/proxy/gateway_runtime.hpp"

namespace burrowkit::proxy::testing {

using namespace std::chrono_literals;
using base::UniqueFd;

class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "bk-gw-test-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string full = path_ + "/" + name;
    std::ofstream(full) << text;
    return full;
  }

 private:
  std::string path_;
};

// Waits until `fd` is readable; false on timeout.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (or `timeout` passes with nothing new).
inline std::string read_until_close(int fd, std::chrono::milliseconds timeout = 3000ms) {
  std::string out;
  char buffer[16384];
  while (wait_readable(fd, timeout)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Exactly `size` bytes, or fewer when the peer closes or nothing comes for `timeout`.
inline std::string read_exactly(int fd, std::size_t size,
                                std::chrono::milliseconds timeout = 3000ms) {
  std::string out;
  char buffer[16384];
  while (out.size() < size && wait_readable(fd, timeout)) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closed without sending anything.
inline bool closed_silently(int fd, std::chrono::milliseconds timeout = 3000ms) {
  if (!wait_readable(fd, timeout)) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Reads one HTTP/1.1 message head plus a Content-Length body.
inline std::string read_http_message(int fd, std::chrono::milliseconds timeout = 3000ms) {
  std::string out;
  char byte;
  while (out.find("\r\n\r\n") == std::string::npos && wait_readable(fd, timeout)) {
    if (::recv(fd, &byte, 1, 0) <= 0) return out;
    out += byte;
  }
  std::size_t length = 0;
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("content-length: "); at != std::string::npos) {
    length = std::stoul(out.substr(at + 16));
  }
  return out + read_exactly(fd, length, timeout);
}

class TcpListener {
 public:
  explicit TcpListener(int backlog = 1024) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where a connect hangs without an answer: the listener's accept
// queue holds one connection that is never accepted, and the kernel drops the SYNs of
// any further connect while the queue is full.
class UnansweredPort {
 public:
  UnansweredPort() : listener_(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener_.port());
    if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !wait_readable(listener_.fd(), 3000ms)) {
      ADD_FAILURE() << "the accept queue of port " << listener_.port() << " was not filled";
    }
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  UniqueFd filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// Accepts on 127.0.0.1 and hands each connection to `serve` on its own thread.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpServer(Handler serve) : serve_(std::move(serve)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      if (!wait_readable(listener_.fd(), 20ms)) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  }

  TcpListener listener_;
  Handler serve_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

inline void echo(int fd) {
  char buffer[65536];
  while (wait_readable(fd, 5000ms)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    send_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Answers A queries for the names it knows (NXDOMAIN otherwise, AAAA with no data),
// or stays silent; remembers every name asked for.
class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, std::string> names, bool silent = false)
      : names_(std::move(names)), silent_(silent) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DnsServer() {
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void run() {
    unsigned char query[512];
    while (!stop_) {
      if (!wait_readable(fd_.get(), 20ms)) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), query, sizeof query, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 17) continue;
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(query + at + 1), query[at]);
        at += query[at] + 1;
      }
      const std::size_t question_end = at + 5;
      const int type = query[at + 1] << 8 | query[at + 2];
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(name);
      }
      if (silent_) continue;
      std::string reply(reinterpret_cast<char*>(query), question_end);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
      auto found = names_.find(name);
      if (found == names_.end()) found = names_.find("*");  // answers every name
      if (found == names_.end()) {
        reply[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else if (type == 1) {
        reply[7] = 1;
        in_addr ip{};
        inet_pton(AF_INET, found->second.c_str(), &ip);
        const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
        reply.append(reinterpret_cast<const char*>(&ip), 4);
      }
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
    }
  }

  std::map<std::string, std::string> names_;
  bool silent_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// Every name, every address (loopback included), plus the given domain rules.
inline policy::NetworkPolicy open_policy(
    std::vector<std::pair<std::string, policy::NetworkAccess>> rules = {},
    bool local_network_access = true) {
  policy::NetworkPolicy policy = policy::NetworkPolicy::enabled();
  policy.local_network_access = local_network_access;
  for (const auto& [pattern, access] : rules) {
    auto next = std::move(policy).with_domain(pattern, access);
    EXPECT_TRUE(next.has_value()) << pattern;
    policy = std::move(*next);
  }
  return policy;
}

inline compose::EffectiveNetworkPolicy effective(policy::NetworkPolicy requested) {
  return compose::EffectiveNetworkPolicy(std::move(requested), open_policy());
}

inline GatewayConfig short_config() {
  GatewayConfig config;
  config.handshake_timeout = Duration::from_millis(1500);
  config.dns_timeout = Duration::from_millis(1000);
  config.connect_timeout = Duration::from_millis(1000);
  config.response_header_timeout = Duration::from_millis(1500);
  config.relay_idle_timeout = Duration::from_millis(3000);
  return config;
}

// A running gateway with test resolver files ("origin.test" and friends in its hosts
// table; "fallback.test" names 127.0.0.2 before 127.0.0.1) and, optionally, a test name
// server.
class Gateway {
 public:
  explicit Gateway(GatewayConfig config = short_config(),
                   policy::NetworkPolicy requested = open_policy(), std::string name_servers = "",
                   std::string resolv_conf = "search corp.example\n") {
    ResolverFiles files;
    files.resolv_conf = dir_.write("resolv.conf", resolv_conf);
    files.hosts = dir_.write("hosts",
                             "127.0.0.1 origin.test Mixed.Case.Test\n"
                             "127.0.0.1 twice.test\n127.0.0.1 twice.test\n"
                             "127.0.0.1 secret.corp.example\n"
                             "127.0.0.2 fallback.test\n127.0.0.1 fallback.test\n");
    // With no name server given, queries go to a closed port and fail at once.
    files.name_servers = name_servers.empty() ? "127.0.0.1:9" : name_servers;
    auto started = GatewayRuntime::start(effective(std::move(requested)), config, files);
    if (!started) ADD_FAILURE() << started.error().message();
    runtime_.emplace(std::move(*started));
  }

  GatewayRuntime& runtime() { return *runtime_; }

  // A connection through the private socket, without the token.
  UniqueFd raw_connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtime_->socket_path();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to " << path;
    }
    return fd;
  }

  // A connection that presented the token and then sent `first`.
  UniqueFd connect(std::string_view first = {}) {
    UniqueFd fd = raw_connect();
    const auto token = runtime_->bridge_token();
    std::string bytes(reinterpret_cast<const char*>(token.data()), token.size());
    bytes += first;
    send_all(fd.get(), bytes);
    return fd;
  }

 private:
  TempDir dir_;
  std::optional<GatewayRuntime> runtime_;
};

}  // namespace burrowkit::proxy::testing
