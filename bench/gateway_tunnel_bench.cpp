// The gateway against a direct connection on loopback: bulk throughput and 1-byte round
// trips through a CONNECT tunnel and a SOCKS5 tunnel, write-write-read exchanges, and
// forwarded HTTP requests with a 1 KiB response. Every server is started here on
// 127.0.0.1; nothing leaves the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/proxy/gateway_runtime.hpp"

namespace {

using namespace burrowkit;
using Clock = std::chrono::steady_clock;

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. Any error or zero-byte send ends the loop silently.
void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns false on end of stream or error. Callers use this to end their serve loop, or, for the
// limited gateway, to count a refusal.
bool recv_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A loopback server whose accept loop hands each connection to `serve` on a thread.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one, which getsockname reads back into
    // port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4096);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Polls with a 20 ms timeout so that stop_ is rechecked at least that often. The destructor's
    // join relies on this.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each accepted connection is served on its own detached thread, which closes the
        // descriptor once serve_ returns.
        std::thread([this, client] {
          serve_(client);
          ::close(client);
        }).detach();
      }
    });
  }
  // Sets stop_ before joining, so the accept loop exits within one poll timeout.
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because it is written by the destructor's thread and read by the accept thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends back each chunk of up to 64 KiB as it arrives, until the peer closes.
void echo(int fd) {
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    send_all(fd, buffer.data(), static_cast<std::size_t>(n));
  }
}

// Answers every two bytes with those two bytes, and only then: the peer's
// acknowledgement of a lone first byte waits for the delayed-ACK timer.
void pair_echo(int fd) {
  char pair[2];
  while (recv_exact(fd, pair, 2)) send_all(fd, pair, 2);
}

// Reads a byte count (8 bytes), swallows that many bytes, answers one byte.
void sink(int fd) {
  std::vector<char> buffer(262144);
  // The count is the raw bytes of a std::uint64_t, so it is in the machine's native byte order;
  // both ends run in this process.
  std::uint64_t wanted = 0;
  while (recv_exact(fd, reinterpret_cast<char*>(&wanted), sizeof wanted)) {
    while (wanted > 0) {
      const ssize_t n =
          ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), wanted), 0);
      if (n <= 0) return;
      wanted -= static_cast<std::uint64_t>(n);
    }
    send_all(fd, "k", 1);
  }
}

// Answers one request per connection with a 1 KiB body.
void http_origin(int fd) {
  std::string head;
  char buffer[4096];
  // Reads only until the end of the headers. The request is never parsed.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // As a function-local static, the response is built once and shared by all connection threads;
  // C++ makes its initialisation thread-safe.
  static const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" +
      std::string(1024, 'r');
  send_all(fd, response.data(), response.size());
}

struct Fixture {
  // Members initialise in declaration order: dir, then the four servers, then the empty gateway.
  // The body then writes the resolver files and starts the gateway.
  Fixture()
      : echo_server(echo), pair_server(pair_echo), sink_server(sink), http_server(http_origin) {
    dir = (std::filesystem::temp_directory_path() / "bk-gw-bench").string();
    std::filesystem::create_directories(dir);
    // The resolver files written here are the ones handed to the gateway through ResolverFiles
    // below.
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(dir + "/hosts") << "127.0.0.1 origin.bench\n";
    policy::NetworkPolicy open = policy::NetworkPolicy::enabled();
    // Set because every upstream in this file is on 127.0.0.1.
    open.local_network_access = true;
    proxy::GatewayConfig config;
    config.max_concurrent_connections = 4096;
    // Neither a request count nor a byte total is meant to bound the long-lived streams of these
    // benchmarks.
    config.max_requests_per_connection = UINT64_MAX;
    config.relay_byte_limit = std::nullopt;
    proxy::ResolverFiles files{dir + "/resolv.conf", dir + "/hosts", "127.0.0.1:9"};
    auto started =
        proxy::GatewayRuntime::start(compose::EffectiveNetworkPolicy(open, open), config, files);
    if (!started) std::abort();
    // std::optional lets the gateway be emplaced only after start succeeds, and lets
    // BM_LoadTunnels swap its contents.
    gateway.emplace(std::move(*started));
  }
  // Members are destroyed in reverse order, so the gateway goes first, then the servers; the body
  // only removes the directory.
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The connect result is not checked; the descriptor is returned either way.
  int direct(std::uint16_t port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }

  int gateway_stream() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = gateway->socket_path();
    // Copies the path together with its terminating NUL.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The bridge token is sent first, before any CONNECT or SOCKS5 bytes.
    const auto token = gateway->bridge_token();
    send_all(fd, reinterpret_cast<const char*>(token.data()), token.size());
    return fd;
  }

  int connect_tunnel(std::uint16_t port) const {
    const int fd = gateway_stream();
    const std::string request =
        "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(fd, request.data(), request.size());
    char reply[19];
    // Reads a fixed-size reply so that the next bytes on the socket belong to the tunnel.
    recv_exact(fd, reply, sizeof reply);
    return fd;
  }

  int socks_tunnel(std::uint16_t port) const {
    const int fd = gateway_stream();
    // The request's last two bytes carry the target port, high byte first.
    const char request[] = {5,
                            1,
                            0,
                            5,
                            1,
                            0,
                            1,
                            127,
                            0,
                            0,
                            1,
                            static_cast<char>(port >> 8),
                            static_cast<char>(port & 0xff)};
    send_all(fd, request, sizeof request);
    char reply[12];
    recv_exact(fd, reply, sizeof reply);
    return fd;
  }

  // Kind 0 is direct, 1 is CONNECT and 2 is SOCKS5, matching kKinds and the DenseRange arguments.
  int open(int kind, std::uint16_t port) const {
    return kind == 0 ? direct(port) : kind == 1 ? connect_tunnel(port) : socks_tunnel(port);
  }

  std::string dir;
  Server echo_server;
  Server pair_server;
  Server sink_server;
  Server http_server;
  std::optional<proxy::GatewayRuntime> gateway;
};

// CPU seconds used so far by the gateway thread ("burrowkit-network-gateway", truncated
// to 15 bytes by Linux).
double gateway_thread_cpu_seconds() {
  // Finds the gateway thread by scanning this process's threads for its comm name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "burrowkit-netwo") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Parsing starts after the last ')' because the comm field in stat may itself contain spaces
    // or parentheses. The field that follows is field 3, so the counter starts at 3, and fields 14
    // and 15 are utime and stime in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Converts ticks to seconds. The function falls through to 0 when no thread has the name.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// As a function-local static, the servers and gateway are created on first use, shared by every
// benchmark, and destroyed at exit.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

const char* kKinds[] = {"direct", "connect", "socks5"};

// Bulk transfer, one stream: 64 MiB per iteration.
void BM_Throughput(benchmark::State& state) {
  // One connection per benchmark run, reused by every iteration.
  const int fd = fixture().open(static_cast<int>(state.range(0)), fixture().sink_server.port());
  std::vector<char> chunk(1 << 20, 'x');
  // 64 MiB sent in 1 MiB chunks, so the inner loop sends exactly 64 chunks.
  const std::uint64_t total = 64ull << 20;
  const double cpu_before = gateway_thread_cpu_seconds();
  for (auto _ : state) {
    send_all(fd, reinterpret_cast<const char*>(&total), sizeof total);
    for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
      send_all(fd, chunk.data(), chunk.size());
    }
    char ack;
    // Waiting for the sink's one-byte answer makes each iteration include delivery of the last
    // byte, not just its buffering.
    recv_exact(fd, &ack, 1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  const double gigabytes = static_cast<double>(state.iterations() * total) / 1e9;
  // Worked example: 10 iterations move 671,088,640 bytes, about 0.671 GB. If the gateway thread
  // used 0.2 s of CPU, the counter is about 0.298.
  state.counters["gateway_cpu_s_per_GB"] = (gateway_thread_cpu_seconds() - cpu_before) / gigabytes;
  state.SetLabel(kKinds[state.range(0)]);
  ::close(fd);
}
BENCHMARK(BM_Throughput)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1-byte ping-pong; p50 and p99 of the round trip in microseconds.
void BM_RoundTrip(benchmark::State& state) {
  const int fd = fixture().open(static_cast<int>(state.range(0)), fixture().echo_server.port());
  std::vector<double> samples;
  char byte = 'p';
  for (auto _ : state) {
    const auto start = Clock::now();
    send_all(fd, &byte, 1);
    recv_exact(fd, &byte, 1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  // With 1000 samples, p50 is index 500 and p99 index 990 of the sorted round-trip times.
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.SetLabel(kKinds[state.range(0)]);
  ::close(fd);
}
BENCHMARK(BM_RoundTrip)->DenseRange(0, 2)->UseRealTime();

// Two small writes, then one read of the echoed pair: where Nagle's algorithm would
// hold the second write back until the first is acknowledged.
void BM_WriteWriteRead(benchmark::State& state) {
  const int fd = fixture().open(static_cast<int>(state.range(0)), fixture().pair_server.port());
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char pair[2];
  for (auto _ : state) {
    send_all(fd, "a", 1);
    send_all(fd, "b", 1);
    recv_exact(fd, pair, 2);
  }
  state.SetLabel(kKinds[state.range(0)]);
  ::close(fd);
}
// DenseRange(0, 1) covers direct and CONNECT only; SOCKS5 is not measured here.
BENCHMARK(BM_WriteWriteRead)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One GET with a 1 KiB response: direct with "Connection: close", or forwarded by the
// gateway over a persistent client connection (each request gets its own upstream).
void BM_HttpRequest(benchmark::State& state) {
  const bool through_gateway = state.range(0) == 1;
  const std::string authority = "127.0.0.1:" + std::to_string(fixture().http_server.port());
  const std::string request =
      through_gateway ? "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"
                      : "GET / HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  // The gateway path reuses a single stream for all iterations, while the direct path opens and
  // closes a connection every iteration.
  int gateway_fd = through_gateway ? fixture().gateway_stream() : -1;
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    const int fd = through_gateway ? gateway_fd : fixture().direct(fixture().http_server.port());
    send_all(fd, request.data(), request.size());
    std::string response;
    // Reads until the header terminator has been seen and at least 1024 bytes follow it. The
    // direct response has 60 header bytes with the terminator at index 56, so the loop stops once
    // 1084 bytes have arrived.
    while (response.size() < 1024 || response.find("\r\n\r\n") == std::string::npos ||
           response.size() - response.find("\r\n\r\n") - 4 < 1024) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      response.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!through_gateway) ::close(fd);
  }
  if (gateway_fd >= 0) ::close(gateway_fd);
  state.SetLabel(through_gateway ? "gateway" : "direct-close");
}
BENCHMARK(BM_HttpRequest)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is reported in kB. stol skips the spaces after the prefix and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long open_descriptors() {
  long count = 0;
  // The count includes the descriptor the directory iterator holds open, which is the same in
  // every call and so cancels out in the differences taken below.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool echoes(int fd) {
  char buffer[1024];
  std::memset(buffer, 'e', sizeof buffer);
  send_all(fd, buffer, sizeof buffer);
  // True only if all 1 KiB comes back before the peer closes or fails.
  return recv_exact(fd, buffer, sizeof buffer);
}

// 1000 SOCKS5 tunnels at once, each moving 1 KiB both ways; then a gateway limited to
// 100 connections facing 200 clients. Memory and descriptors are the whole process's
// (servers and clients included), at the peak and after the tunnels closed.
void BM_LoadTunnels(benchmark::State& state) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft descriptor limit to the hard limit. Clients, servers and gateway all share
  // this process, so each tunnel costs several descriptors.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (auto _ : state) {
    const long rss_before = resident_kib();
    const long fds_before = open_descriptors();
    std::vector<int> tunnels;
    int working = 0;
    // All 1000 tunnels are opened before any of them is used, so they are open at the same time.
    for (int i = 0; i < 1000; ++i)
      tunnels.push_back(fixture().socks_tunnel(fixture().echo_server.port()));
    for (int fd : tunnels) working += echoes(fd) ? 1 : 0;
    state.counters["tunnels_working"] = working;
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(resident_kib() - rss_before);
    state.counters["peak_fds_growth"] = static_cast<double>(open_descriptors() - fds_before);
    for (int fd : tunnels) ::close(fd);
    // The pause gives the gateway and the servers' detached threads time to see the closes before
    // the after-counters are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["after_rss_growth_KiB"] = static_cast<double>(resident_kib() - rss_before);
    state.counters["after_fds_growth"] = static_cast<double>(open_descriptors() - fds_before);

    // The lowered limit: 100 admitted, the rest closed without a byte.
    policy::NetworkPolicy open = policy::NetworkPolicy::enabled();
    open.local_network_access = true;
    proxy::GatewayConfig config;
    // Only the connection cap is changed; every other field keeps its default, unlike in the
    // fixture.
    config.max_concurrent_connections = 100;
    proxy::ResolverFiles files{fixture().dir + "/resolv.conf", fixture().dir + "/hosts",
                               "127.0.0.1:9"};
    auto limited =
        proxy::GatewayRuntime::start(compose::EffectiveNetworkPolicy(open, open), config, files);
    if (!limited) std::abort();
    // The swap puts the limited gateway into the fixture, so gateway_stream connects to it. The
    // second swap restores the original, and the limited one is destroyed with limited at the end
    // of the iteration.
    std::swap(*fixture().gateway, *limited);
    std::vector<int> clients;
    int admitted = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
      const int fd = fixture().gateway_stream();
      const std::uint16_t port = fixture().echo_server.port();
      const char request[] = {5,
                              1,
                              0,
                              5,
                              1,
                              0,
                              1,
                              127,
                              0,
                              0,
                              1,
                              static_cast<char>(port >> 8),
                              static_cast<char>(port & 0xff)};
      send_all(fd, request, sizeof request);
      char reply[12];
      // A full reply counts as admitted; a close before the whole reply arrives counts as refused.
      // Refused descriptors are still kept, so they are tested by echoes and closed later.
      if (recv_exact(fd, reply, sizeof reply)) {
        ++admitted;
      } else {
        ++refused;
      }
      clients.push_back(fd);
    }
    int unharmed = 0;
    // Counts the clients whose 1 KiB echo still succeeds.
    for (int fd : clients) unharmed += echoes(fd) ? 1 : 0;
    for (int fd : clients) ::close(fd);
    std::swap(*fixture().gateway, *limited);
    state.counters["limited_admitted"] = admitted;
    state.counters["limited_refused"] = refused;
    state.counters["limited_unharmed"] = unharmed;
  }
}
// Iterations(1) runs the body once, opening 1000 tunnels and then 200 gateway streams.
BENCHMARK(BM_LoadTunnels)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
