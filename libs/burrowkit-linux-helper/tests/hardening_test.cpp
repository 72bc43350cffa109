// Authentication of the channel's peer and token, and the hardening of the helper process.
// Each case runs in a child, since both read the process's environment and change it.
#include "burrowkit/helper/hardening.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "child_process.hpp"

namespace burrowkit::helper {
namespace {

using Mode = channel::HelperNetworkMode;
using testing::run_child;
using K = LinuxHardeningError::Kind;

constexpr std::array<std::uint8_t, kAuthenticationTokenSize> kToken = {
    'b', 'k', '-', 't', 'e', 's', 't', '-', 't', 'o', 'k', 'e', 'n',
    '-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '!'};

EnvironmentLookup auth_fd_is(std::string value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == channel::kAuthFdVariable) return value;
    return std::nullopt;
  };
}

// The result of authentication in a child: 0 on success (with the descriptor still open),
// else 10 + the error kind.
int authenticate_in_child(int fd, bool outside_peer) {
  return run_child(
      [fd] {
        auto channel = verify_helper_authentication(kToken, auth_fd_is(std::to_string(fd)));
        if (!channel) return 10 + static_cast<int>(channel.error().kind());
        return fcntl(channel->get(), F_GETFD) >= 0 ? 0 : 1;
      },
      outside_peer);
}

struct SocketPair {
  int helper = -1, module = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    helper = fds[0];
    module = fds[1];
  }
  ~SocketPair() {
    close(helper);
    if (module >= 0) close(module);
  }
  void send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(write(module, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_module() {
    close(module);
    module = -1;
  }
};

// The peer is this test process, which lies outside the child's PID namespace exactly as the
// module lies outside the sandbox's.
TEST(Authentication, TokenFromAPeerOutsideTheNamespace) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> sent;
    int expected;  // 0 accepted, else 10 + kind
  } cases[] = {
      {"the right token", {kToken.begin(), kToken.end()}, 0},
      {"the right token and more",
       [] {
         std::vector<std::uint8_t> v(kToken.begin(), kToken.end());
         v.push_back('x');
         return v;
       }(),
       0},
      {"24 bytes then end of stream",
       {kToken.begin(), kToken.end() - 1},
       10 + static_cast<int>(K::Operation)},
      {"nothing", {}, 10 + static_cast<int>(K::Operation)},
      {"last byte differs",
       [] {
         std::vector<std::uint8_t> v(kToken.begin(), kToken.end());
         v.back() ^= 1;
         return v;
       }(),
       10 + static_cast<int>(K::AuthenticationTokenMismatch)},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send(c.sent);
    pair.close_module();
    EXPECT_EQ(authenticate_in_child(pair.helper, true), c.expected) << c.name;
  }
}

TEST(Authentication, APeerInsideTheNamespaceIsRefusedEvenWithTheRightToken) {
  SocketPair pair;
  pair.send(kToken);
  EXPECT_EQ(authenticate_in_child(pair.helper, false),
            10 + static_cast<int>(K::AuthenticationPeerInsideNamespace));
}

TEST(Authentication, ADescriptorThatIsNoSocketIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(authenticate_in_child(fds[0], true), 10 + static_cast<int>(K::AuthenticationPeerQuery));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(authenticate_in_child(999, true), 10 + static_cast<int>(K::AuthenticationPeerQuery));
}

// A pair created by a process that has since exited names a process id that no longer
// exists.
TEST(Authentication, APeerThatNoLongerExistsIsNotLive) {
  int carrier[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier), 0);
  const pid_t maker = fork();
  if (maker == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &pair[0], sizeof(int));
    _exit(sendmsg(carrier[1], &msg, 0) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_EQ(status, 0);
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(carrier[0], &msg, MSG_CMSG_CLOEXEC), 1);
  int received;
  std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  EXPECT_EQ(authenticate_in_child(received, false),
            10 + static_cast<int>(K::AuthenticationPeerNotLive));
  close(received);
  close(carrier[0]);
  close(carrier[1]);
}

// What the process looks like after hardening, as bits: 1 non-dumpable, 2 no-new-privileges,
// 4 core limit zero, 8 parent-death SIGKILL, 16 clone3 and command programs built, 32 local
// IPC program, 64 set-id file program.
int hardening_state(bool required, Mode mode, bool policy, bool restricted_filesystem = true) {
  return run_child([=] {
    auto filter = prepare_hardening(required, mode, policy, restricted_filesystem);
    if (!filter) return 100;
    int state = 0;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) state |= 1;
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) state |= 2;
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_cur == 0 && core.rlim_max == 0) state |= 4;
    int signal = 0;
    prctl(PR_GET_PDEATHSIG, &signal);
    if (signal == SIGKILL) state |= 8;
    if (*filter && !(*filter)->command_policy.empty() && !(*filter)->clone3_compatibility.empty()) {
      state |= 16;
    }
    if (*filter && (*filter)->local_ipc) state |= 32;
    if (*filter && (*filter)->setid_files && !(*filter)->setid_files->empty()) state |= 64;
    return state;
  });
}

// Without hardening the helper stays as it was started; the set-id file program is built
// for a restricted view only, and nothing else depends on the view.
TEST(ProcessHardening, AppliesOnlyWhenRequiredOrANetworkModeIsSet) {
  constexpr int kHardened = 1 | 2 | 4 | 8 | 16;
  EXPECT_EQ(hardening_state(false, Mode::Unfiltered, false), 0);
  EXPECT_EQ(hardening_state(true, Mode::Unfiltered, false), kHardened | 64);
  EXPECT_EQ(hardening_state(false, Mode::Disabled, false), kHardened | 64);
  EXPECT_EQ(hardening_state(false, Mode::DirectWithUnix, true), kHardened | 32 | 64);
  EXPECT_EQ(hardening_state(true, Mode::Disabled, false, false), kHardened);
  EXPECT_EQ(hardening_state(true, Mode::DirectWithUnix, true, false), kHardened | 32);
}

TEST(ProcessHardening, JoinsANewSessionKeyringEvenWithoutHardening) {
  const int joined = run_child([] {
    const long before = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    if (!prepare_hardening(false, Mode::Unfiltered, false)) return 100;
    const long after = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    return before != after ? 0 : 1;
  });
  EXPECT_EQ(joined, 0);
}

}  // namespace
}  // namespace burrowkit::helper
