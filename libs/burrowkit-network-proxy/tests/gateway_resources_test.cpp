// What a sandboxed command can make its host hold through the gateway: descriptors,
// within one budget for all the gateways of a process; splice pipes, only while bytes
// are in flight; the bytes of downloads it stopped reading, up to a bound, while one
// that flows gets the window the kernel grows for it; no signal that would end the host
// when it walks away from a download; and no connection kept open by a child the host
// forked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "descriptor_budget.hpp"
#include "gateway_harness.hpp"

namespace burrowkit::proxy::testing {
namespace {

using detail::DescriptorBudget;

TEST(DescriptorBudget, GatewaysHoldAtMostThreeQuartersOfTheSoftLimitAndPipesHalfOfThat) {
  using Use = DescriptorBudget::Use;
  std::uint64_t soft = 1024;
  DescriptorBudget budget([&soft] { return soft; });
  std::vector<DescriptorBudget::Claim> claims;
  auto claim_all = [&](Use use) {
    std::size_t count = 0;
    for (; auto claim = budget.try_claim(use); ++count) claims.push_back(std::move(*claim));
    return count;
  };
  // Pipes first: they stop at half of the 768, and connections still get the rest.
  EXPECT_EQ(claim_all(Use::Pipe), 192u);
  EXPECT_EQ(claim_all(Use::Connection), 192u);
  EXPECT_EQ(budget.held(), 768u);
  claims.pop_back();  // a connection ends: its two come back, for a connection only
  EXPECT_FALSE(budget.try_claim(Use::Pipe).has_value());
  EXPECT_TRUE(budget.try_claim(Use::Connection).has_value());
  // The host lowers its limit: nothing more until the gateways are under the new budget.
  soft = 512;
  claims.resize(192);
  EXPECT_FALSE(budget.try_claim(Use::Connection).has_value());
  claims.pop_back();
  EXPECT_TRUE(budget.try_claim(Use::Connection).has_value());
  soft = RLIM_INFINITY;
  EXPECT_TRUE(budget.try_claim(Use::Pipe).has_value());
  claims.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// The kernel pipes this process holds.
std::size_t pipe_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("pipe:", 0) == 0) ++count;
  }
  return count;
}

// Waits (boundedly) for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

UniqueFd tunnel(Gateway& gateway, std::uint16_t port) {
  auto fd = gateway.connect("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_exactly(fd.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  return fd;
}

GatewayConfig patient_config() {
  GatewayConfig config = short_config();
  config.relay_idle_timeout = Duration{60, 0};
  return config;
}

constexpr std::size_t kMiB = 1 << 20;

// 4 MiB that a reader can check byte for byte, different for each burst.
std::string burst(char round) {
  std::string bytes(4 * kMiB, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + round);
  return bytes;
}

TEST(GatewayResources, SplicePipesAreHeldOnlyWhileBytesAreInFlight) {
  // Each byte a client sends asks for the next burst.
  TcpServer origin([](int fd) {
    char round;
    while (wait_readable(fd, 10000ms) && ::recv(fd, &round, 1, 0) == 1) send_all(fd, burst(round));
  });
  Gateway gateway(patient_config());
  const std::size_t before = pipe_descriptors();
  std::vector<UniqueFd> downloads;
  for (int i = 0; i < 12; ++i) downloads.push_back(tunnel(gateway, origin.port()));
  for (const char round : {'a', 'b'}) {
    for (auto& fd : downloads) send_all(fd.get(), std::string(1, round));
    const std::string expected = burst(round);
    for (auto& fd : downloads) {
      EXPECT_TRUE(read_exactly(fd.get(), expected.size(), 10000ms) == expected) << round;
    }
    // Every download is quiet: none holds a pipe.
    EXPECT_TRUE(eventually([&] { return pipe_descriptors() == before; }))
        << pipe_descriptors() - before << " pipe descriptors after round " << round;
  }
}

// Sends until the gateway takes no more, and knows how many bytes the gateway's side
// of each connection has acknowledged.
class EndlessOrigin {
 public:
  EndlessOrigin() : server_([this](int fd) { stream(fd); }) {}
  ~EndlessOrigin() { stop_ = true; }
  std::uint16_t port() const { return server_.port(); }

  // Per connection: bytes sent and acknowledged by the peer.
  std::vector<std::uint64_t> acknowledged() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& [fd, sent] : sent_) {
      int unacknowledged = 0;
      ::ioctl(fd, SIOCOUTQ, &unacknowledged);
      out.push_back(sent - static_cast<std::uint64_t>(unacknowledged));
    }
    return out;
  }

 private:
  void stream(int fd) {
    const std::string chunk(65536, 'd');
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
      std::lock_guard lock(mutex_);
      sent_[fd] = 0;
    }
    while (!stop_) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sent_[fd] += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    std::lock_guard lock(mutex_);
    sent_.erase(fd);
  }

  mutable std::mutex mutex_;
  std::map<int, std::uint64_t> sent_;
  std::atomic<bool> stop_{false};
  TcpServer server_;
};

TEST(GatewayResources, ADownloadNobodyReadsHoldsABoundedAmount) {
  EndlessOrigin origin;
  Gateway gateway(patient_config());
  std::vector<UniqueFd> downloads;
  for (int i = 0; i < 16; ++i) {
    downloads.push_back(tunnel(gateway, origin.port()));
    ASSERT_EQ(read_exactly(downloads.back().get(), kMiB).size(), kMiB);  // fast, then stalled
  }
  // Until the gateway takes nothing more on any connection.
  std::vector<std::uint64_t> last;
  int steady = 0;
  for (int i = 0; i < 300 && steady < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = origin.acknowledged();
    steady = now == last ? steady + 1 : 0;
    last = std::move(now);
  }
  ASSERT_EQ(last.size(), downloads.size());
  // Beyond the mebibyte each client read: the upstream socket's receive queue (at most
  // 512 KiB), one pipe's worth and what the client's socket queues.
  // Beyond the mebibyte each client read, a stalled download holds what its upstream
  // queue took before it was stopped (on loopback the window the kernel had opened after
  // that mebibyte, some MiB), one pipe's worth and what the client's socket queues
  // (together 512 KiB).
  std::uint64_t total = 0;
  for (const std::uint64_t acknowledged : last) total += acknowledged - kMiB;
  EXPECT_LE(total, downloads.size() * 4 * kMiB)
      << "bytes held for " << downloads.size() << " stalled downloads";
  // A download read again flows again.
  EXPECT_EQ(read_exactly(downloads.front().get(), 16 * kMiB, 10000ms).size(), 16 * kMiB);
}

TEST(GatewayResources, ADownloadClosedMidStreamDoesNotSignalTheHost) {
  // This test process does not ignore SIGPIPE: a signal raised for the gateway's write
  // into a closed client would end it here.
  EndlessOrigin origin;
  Gateway gateway(patient_config());
  for (int i = 0; i < 4; ++i) {
    auto download = tunnel(gateway, origin.port());
    ASSERT_EQ(read_exactly(download.get(), kMiB).size(), kMiB);  // the relay splices by now
  }
  // The relays have met the closed clients and closed their upstream connections.
  EXPECT_TRUE(eventually([&] { return origin.acknowledged().empty(); }));
  TcpServer echo_origin(echo);
  auto fd = tunnel(gateway, echo_origin.port());
  send_all(fd.get(), "still serving");
  EXPECT_EQ(read_exactly(fd.get(), 13), "still serving");
  EXPECT_TRUE(gateway.runtime().check_health().has_value());
}

// The largest window the gateway's upstream socket offered to an origin sending 64 MiB,
// as the origin saw it, while this thread reads as fast as the gateway sends (the kernel
// grows a buffer with its reader's pace).
std::uint32_t largest_window_of_a_flowing_download() {
  std::atomic<std::uint32_t> window{0};
  TcpServer origin([&window](int fd) {
    const std::string chunk(1 << 20, 'w');
    for (int i = 0; i < 64; ++i) {
      send_all(fd, chunk);
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
        window = std::max(window.load(), info.tcpi_snd_wnd);
      }
    }
  });
  Gateway gateway(patient_config());
  auto download = tunnel(gateway, origin.port());
  std::vector<char> buffer(4 * kMiB);
  std::size_t got = 0;
  while (got < 64 * kMiB && wait_readable(download.get(), 10000ms)) {
    const ssize_t n = ::recv(download.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, 64 * kMiB);
  return window.load();
}

TEST(GatewayResources, AFlowingDownloadGetsTheWindowTheKernelGrows) {
  // A receive buffer fixed at 256 KiB (which the kernel doubles) offers some 450 KiB. On
  // a busy machine this reader can fall behind for longer than a stall takes, and the
  // window is clamped meanwhile: one download of three must show the grown window.
  std::uint32_t largest = 0;
  for (int attempt = 0; attempt < 3 && largest <= kMiB; ++attempt) {
    largest = std::max(largest, largest_window_of_a_flowing_download());
  }
  EXPECT_GT(largest, kMiB);
}

TEST(GatewayResources, AClosedConnectionEndsForItsPeersWhileAForkedChildHoldsCopies) {
  // The relay goes idle and the gateway closes both of its sockets while a child of this
  // process holds copies of them: both peers must still see the end of the stream.
  std::atomic<bool> origin_saw_end{false};
  TcpServer origin([&origin_saw_end](int fd) { origin_saw_end = closed_silently(fd, 10000ms); });
  GatewayConfig config = short_config();
  config.relay_idle_timeout = Duration::from_millis(500);
  Gateway gateway(config);
  auto client = tunnel(gateway, origin.port());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const bool client_saw_end = closed_silently(client.get(), 10000ms);
  EXPECT_TRUE(eventually([&] { return origin_saw_end.load(); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(client_saw_end);
}

}  // namespace
}  // namespace burrowkit::proxy::testing
