// The bridge's relay and descriptor moves, on socket pairs in this process; the bridge
// process itself runs in the sandbox tests.
#include "burrowkit/helper/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace burrowkit::helper {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

TEST(BridgeRelay, TokenFirstThenBothDirectionsUntilEachEnds) {
  int client[2], gateway[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gateway), 0);
  std::array<std::uint8_t, channel::kBridgeTokenSize> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const BridgeToken token(bytes);
  const std::string request(1 << 20, 'q');
  const std::string answer = "answer after the request ended";

  std::thread command([&] {
    ASSERT_EQ(write(client[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    shutdown(client[1], SHUT_WR);
    EXPECT_EQ(read_all(client[1]), answer);
  });
  std::thread host([&] {
    const std::string seen = read_all(gateway[1]);  // ends when the command's input ends
    EXPECT_EQ(seen, std::string(bytes.begin(), bytes.end()) + request);
    ASSERT_EQ(write(gateway[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    shutdown(gateway[1], SHUT_WR);
  });
  EXPECT_TRUE(bridge::relay(client[0], gateway[0], token).has_value());
  command.join();
  host.join();
  for (int fd : {client[0], client[1], gateway[0], gateway[1]}) close(fd);
}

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

// A new network namespace starts with its loopback interface down; the bridge brings it up
// (whether or not its bind fails: current kernels let 127.0.0.1 be bound there anyway, and
// only connecting fails).
TEST(BridgeStart, BringsADownLoopbackInterfaceUp) {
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
