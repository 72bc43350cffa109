// The bridge's relay and descriptor moves, on socket pairs in this process; the bridge
// process itself runs in the sandbox tests.
#include "burrowkit/helper/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "socket_directory.hpp"

namespace burrowkit::helper {
namespace {

// Appends each chunk until read returns 0 (the peer ended its writing or closed) or a negative
// error; an error ends the string early and is not told apart from an end, so callers block until
// the other side shuts down.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

// The relay gets index 0 of each pair, while the threads act as the command on client[1] and as
// the host on gateway[1]. Token bytes are i * 7 (0, 7, 14, ...). The host must see the token first
// and then the whole request. The answer is sent only after the request has ended, so the relay
// has to keep the gateway-to-client direction open after the other direction is done.
TEST(BridgeRelay, TokenFirstThenBothDirectionsUntilEachEnds) {
  int client[2], gateway[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gateway), 0);
  std::array<std::uint8_t, channel::kBridgeTokenSize> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const BridgeToken token(bytes);
  // 1 << 20 = 1,048,576 bytes of 'q', sent in one blocking write that completes only as the relay
  // takes the data.
  const std::string request(1 << 20, 'q');
  const std::string answer = "answer after the request ended";

  std::thread command([&] {
    ASSERT_EQ(write(client[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    // Ends only the command's writing: the relay then sees end of stream on client[0] and must
    // pass that end on to the host, whose read_all returns only then. The command keeps reading
    // for the answer.
    shutdown(client[1], SHUT_WR);
    EXPECT_EQ(read_all(client[1]), answer);
  });
  std::thread host([&] {
    const std::string seen = read_all(gateway[1]);  // ends when the command's input ends
    EXPECT_EQ(seen, std::string(bytes.begin(), bytes.end()) + request);
    ASSERT_EQ(write(gateway[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    // The host's end of writing lets the relay finish the second direction, and the command's
    // read_all then returns the answer.
    shutdown(gateway[1], SHUT_WR);
  });
  // relay runs on this thread and returns only after both directions have ended; success is a
  // value with no error.
  EXPECT_TRUE(bridge::relay(client[0], gateway[0], token).has_value());
  command.join();
  host.join();
  for (int fd : {client[0], client[1], gateway[0], gateway[1]}) close(fd);
}

// With gateway[1] already closed, the relay's first write to gateway[0], the token, fails with
// EPIPE. The expected text shows that this failure is reported as a gateway-connect failure
// carrying errno 32.
TEST(BridgeRelay, AGatewayThatIsGoneFailsTheTokenWrite) {
  int client[2], gateway[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gateway), 0);
  close(gateway[1]);
  auto relayed = bridge::relay(client[0], gateway[0], BridgeToken());
  ASSERT_FALSE(relayed.has_value());
  EXPECT_EQ(relayed.error().message(), "connect gateway failed: Broken pipe (os error 32)");
  for (int fd : {client[0], client[1], gateway[0]}) close(fd);
}

// Both peers end their writing before relay starts, so the relay only writes the token and then
// sees both ends. The check is that O_NONBLOCK is still clear afterwards on both descriptors it
// was handed, as socketpair created them.
TEST(BridgeRelay, LeavesTheDescriptorsBlockingAsTheyWere) {
  int client[2], gateway[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gateway), 0);
  shutdown(client[1], SHUT_WR);
  shutdown(gateway[1], SHUT_WR);
  EXPECT_TRUE(bridge::relay(client[0], gateway[0], BridgeToken()).has_value());
  EXPECT_EQ(fcntl(client[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(gateway[0], F_GETFL) & O_NONBLOCK, 0);
  for (int fd : {client[0], client[1], gateway[0], gateway[1]}) close(fd);
}

// A gateway that checks each connection's token, then echoes it until its end and closes.
class EchoGateway {
 public:
  // dir_ is declared before path_, so the directory exists before path_ is taken from dir_.listen.
  // The acceptor hands each accepted connection to its own worker and stops at the first failing
  // accept4.
  EchoGateway() : dir_("burrowkit-bridge-test", 0700), path_(dir_.listen("gateway.sock")) {
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = accept4(dir_.listeners[0], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // Shutting down the listener makes the blocked accept4 fail, which ends the acceptor. Joining
  // the acceptor before walking workers_ means nothing is still appending to the vector while it
  // is iterated.
  ~EchoGateway() {
    shutdown(dir_.listeners[0], SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
  }
  const std::string& path() const { return path_; }
  int accepted() const { return accepted_; }
  int bad_tokens() const { return bad_tokens_; }
  // Bytes 1, 2, ..., kBridgeTokenSize. It is static so the bridge started by a case and every
  // serve call build the same token.
  static BridgeToken token() {
    std::array<std::uint8_t, channel::kBridgeTokenSize> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return BridgeToken(bytes);
  }

 private:
  // Reads exactly one token's worth, looping over short reads. An early end or error leaves got
  // short, and the short-circuit keeps memcmp from running unless all bytes arrived. A short or
  // wrong token counts as bad and is closed without any echo. After that the data is echoed until
  // end of stream. MSG_NOSIGNAL turns a vanished client into a failed send instead of SIGPIPE, and
  // any short send stops the echo.
  void serve(int fd) {
    std::array<char, channel::kBridgeTokenSize> seen{};
    std::size_t got = 0;
    while (got < seen.size()) {
      const ssize_t n = read(fd, seen.data() + got, seen.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const auto expected = token();
    if (got != seen.size() || std::memcmp(seen.data(), expected.bytes().data(), got) != 0) {
      ++bad_tokens_;
      close(fd);
      return;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      if (send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(fd);
  }

  SocketDirectory dir_;
  std::string path_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // only the acceptor adds, only the destructor joins
  // Atomic because the acceptor and worker threads update these counts while the test thread reads
  // them.
  std::atomic<int> accepted_{0}, bad_tokens_{0};
};

int connect_bridge(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Writes `data` while reading the echo (so neither side stalls on a full buffer), ends
// its input, and returns everything that came back.
std::string round_trip(int fd, const std::string& data) {
  // The writer retries partial sends and stops at an error. It always shuts down writing
  // afterwards, so the echo side sees an end and read_all on this thread can finish.
  std::thread writer([fd, &data] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string back = read_all(fd);
  writer.join();
  return back;
}

// Connections at once through one bridge process; each must come back whole and only its
// own, whatever the others do meanwhile.
struct ConcurrentCase {
  const char* name;
  int connections;
  std::size_t bytes;  // per connection
};
// The cases cover 3 connections of 0 bytes each (these must still pass the token check and come
// back empty), 48 connections against the limit of 64 used below, and 8 connections of 3 << 20 =
// 3,145,728 bytes each.
const ConcurrentCase kConcurrentCases[] = {
    {"one byte", 1, 1},
    {"an empty request", 3, 0},
    {"larger than a pipe's chunk", 2, 1 << 20},
    {"many small at once", 48, 3000},
    {"several large at once", 8, 3 << 20},
};

// Each case gets a fresh gateway and bridge. results and sent are sized before any thread starts,
// and each thread writes only its own index, so the threads never resize or share an element.
TEST(BridgeProcess, RelaysConcurrentConnectionsEachWholeAndApart) {
  for (const auto& c : kConcurrentCases) {
    SCOPED_TRACE(c.name);
    EchoGateway gateway;
    auto bridge = LocalGatewayBridge::start(gateway.path(), 64, -1, EchoGateway::token());
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
    std::vector<std::thread> clients;
    std::vector<std::string> results(static_cast<std::size_t>(c.connections));
    std::vector<std::string> sent(results.size());
    for (int i = 0; i < c.connections; ++i) {
      sent[i].resize(c.bytes);
      // Connection i starts at offset i, so for j = 0 connection 0 sends 'a' and connection 1
      // sends 'b'. Bytes crossing from another connection show up as a mismatch.
      for (std::size_t j = 0; j < c.bytes; ++j) sent[i][j] = static_cast<char>('a' + (i + j) % 26);
      clients.emplace_back([&, i] {
        const int fd = connect_bridge(bridge->port());
        results[i] = round_trip(fd, sent[i]);
        close(fd);
      });
    }
    for (auto& client : clients) client.join();
    for (int i = 0; i < c.connections; ++i) {
      EXPECT_EQ(results[i].size(), sent[i].size()) << "connection " << i;
      // Uses EXPECT_TRUE on == so a failure names only the connection rather than printing strings
      // of up to 3 MiB.
      EXPECT_TRUE(results[i] == sent[i]) << "connection " << i;
    }
    // The gateway accepts once per client connection, empty requests included, and every one of
    // them carried the right token.
    EXPECT_EQ(gateway.accepted(), c.connections);
    EXPECT_EQ(gateway.bad_tokens(), 0);
  }
}

// The limit is 2. The first two connections each get one byte echoed, which proves both are being
// relayed before the third connects. The third is accepted at the socket level but never reaches
// the gateway. After the first connection ends, a fourth gets through. The gateway therefore
// counts 3 accepts: first, second and fourth.
TEST(BridgeProcess, AConnectionBeyondTheLimitIsClosedAtOnce) {
  EchoGateway gateway;
  auto bridge = LocalGatewayBridge::start(gateway.path(), 2, -1, EchoGateway::token());
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  const int first = connect_bridge(bridge->port());
  const int second = connect_bridge(bridge->port());
  // Both are relayed (their echo comes back) before the third arrives.
  for (int fd : {first, second}) {
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    ASSERT_EQ(read(fd, &byte, 1), 1);
  }
  const int third = connect_bridge(bridge->port());
  char byte;
  EXPECT_LE(read(third, &byte, 1), 0);  // closed: an end or a reset, never a byte
  close(third);
  // A finished connection frees its place.
  shutdown(first, SHUT_WR);
  // The one echoed byte was already read, so only the end remains. read_all returns once the
  // bridge has closed its side of the first connection.
  EXPECT_EQ(read_all(first), "");
  close(first);
  const int fourth = connect_bridge(bridge->port());
  EXPECT_EQ(round_trip(fourth, "after"), "after");
  close(fourth);
  close(second);
  EXPECT_EQ(gateway.accepted(), 3);
}

// A new network namespace starts with its loopback interface down; the bridge brings it up
// (whether or not its bind fails: current kernels let 127.0.0.1 be bound there anyway, and
// only connecting fails).
TEST(BridgeStart, BringsADownLoopbackInterfaceUp) {
  // The child's exit code names the step that failed: 10 unshare, 11 start, 12 connect. start
  // succeeds even though the gateway path does not exist. Connecting to the port succeeds only if
  // loopback was brought up.
  const int code = testing::run_child([] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 10;
    auto bridge = LocalGatewayBridge::start("/nonexistent/gateway.sock", 4, -1, BridgeToken());
    if (!bridge) {
      std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
      return 11;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bridge->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

// Closing 0 makes open take the lowest free number, 0. The move must return a number of at least
// 3, close 0, keep FD_CLOEXEC, and return a descriptor already above 2 unchanged.
TEST(BridgeDescriptors, AStandardStreamMovesAboveTheStreams) {
  const int code = testing::run_child([] {
    close(0);
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // takes 0
    if (fd != 0) return 1;
    auto moved = bridge::move_fd_above_standard_streams(fd);
    if (!moved || *moved < 3) return 2;
    if (fcntl(0, F_GETFD) != -1) return 3;  // the old number is closed
    if ((fcntl(*moved, F_GETFD) & FD_CLOEXEC) == 0) return 4;
    auto unchanged = bridge::move_fd_above_standard_streams(*moved);
    return unchanged == *moved ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace burrowkit::helper
