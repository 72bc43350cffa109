// Trace supervision outside Bubblewrap: a forked child plays the helper (hardened, with the
// seccomp programs compiled for the command), the socket probe plays the command.
#include "burrowkit/helper/trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "burrowkit/helper/command.hpp"
#include "child_process.hpp"
#include "socket_directory.hpp"

namespace burrowkit::helper {
namespace {

using Mode = channel::HelperNetworkMode;

const std::string kProbe = std::string(BURROWKIT_PROBE_DIR) + "/socket_probe";

TEST(SocketPathNormalization, CollapsesRepeatedAndDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/b.sock", "/run/b.sock"},
      {"/run//b.sock", "/run/b.sock"},
      {"//run///b.sock", "/run/b.sock"},
      {"/run/./b.sock", "/run/b.sock"},
      {"/./run/././b.sock", "/run/b.sock"},
      {"/run/b.sock/", "/run/b.sock/"},
      {"/run/b.sock/.", "/run/b.sock/"},
      {"/run/../b.sock", "/run/../b.sock"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/.hidden/.s", "/.hidden/.s"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_socket_path(in), out) << in;
}

TEST(SocketPathNormalization, ParentComponentsResolveLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/x/../b.sock", "/run/b.sock"},
      {"/run//x/./../b.sock", "/run/b.sock"},
      {"/../../b.sock", "/b.sock"},
      {"/run/..", "/"},
      {"/run/x/..", "/run/"},
      {"/run/b.sock", "/run/b.sock"},
      {"/a/b/../../c/../d", "/d"},
      {"/run/..b/x", "/run/..b/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_parent_components(in), out) << in;
}

std::vector<std::uint8_t> unix_address(std::string_view path) {
  std::vector<std::uint8_t> bytes(2 + path.size());
  const sa_family_t family = AF_UNIX;
  std::memcpy(bytes.data(), &family, 2);
  std::memcpy(bytes.data() + 2, path.data(), path.size());
  return bytes;
}

TEST(UnixAddressDecision, OnlyAbsolutePathnamesReachThePolicy) {
  std::vector<std::string> asked;
  const SocketPathDecision allow_all = [&](std::string_view p) {
    asked.emplace_back(p);
    return true;
  };
  auto decide = [&](const std::vector<std::uint8_t>& bytes, std::int64_t length) {
    return unix_address_allowed(bytes, length, allow_all);
  };
  const std::string path_with_nul("/run/a.sock\0tail", 16);
  std::vector<std::uint8_t> inet(16, 0);
  inet[0] = AF_INET;
  EXPECT_TRUE(decide(inet, 16));                                   // not ours to judge
  EXPECT_FALSE(decide(unix_address(std::string("\0abs", 4)), 6));  // abstract
  EXPECT_FALSE(decide(unix_address(""), 2));                       // unnamed
  EXPECT_FALSE(decide(unix_address("a.sock"), 8));                 // relative
  EXPECT_FALSE(decide(unix_address("/x"), 1));                     // too short to hold a family
  EXPECT_TRUE(decide(unix_address(path_with_nul), 200));           // ends at the first NUL
  EXPECT_TRUE(decide(unix_address("/run//a.sock"), 14));
  EXPECT_TRUE(decide(unix_address("/run/x/../a.sock"), 18));
  EXPECT_EQ(asked, (std::vector<std::string>{"/run/a.sock", "/run/a.sock", "/run/x/../a.sock",
                                             "/run/a.sock"}));
}

struct TracedRun {
  int exit_code;
  std::vector<int> results;  // one errno per probe operation
};

// Plays the helper in a child: harden, compile the programs, start the probe traced,
// supervise it. The exit code is the probe's, or 100 + a failing step.
TracedRun run_traced(Mode mode, std::optional<SocketPathDecision> decision,
                     std::vector<std::string> operations) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int code = testing::run_child([&] {
    dup2(out[1], 1);
    auto filter = prepare_hardening(true, mode, decision.has_value());
    if (!filter || !*filter) return 101;
    CommandToRun command{kProbe, operations, {}};
    auto pid = start_command(command, [&] { return prepare_traced_command(**filter); });
    if (!pid) return 102;
    auto supervisor = prepare_trace_supervision(*pid, decision);
    if (!supervisor) return 103;
    auto status = supervise_traced_command(*supervisor);
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().message().c_str());
      return 104;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  });
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(out[0]);
  TracedRun run{code, {}};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) run.results.push_back(std::stoi(line));
  return run;
}

SocketPathDecision exact(std::set<std::string> allowed, std::set<std::string> denied,
                         bool default_allow) {
  return [=](std::string_view path) {
    if (allowed.contains(std::string(path))) return true;
    if (!default_allow) return false;
    return !denied.contains(std::string(path));
  };
}

TEST(TraceSupervision, AnAllowListDecidesConnectAndBindInEveryProcessAndThread) {
  SocketDirectory sockets("burrowkit-trace", 0755);
  const std::string a = sockets.listen("a.sock");
  const std::string b = sockets.listen("b.sock");
  const std::string d = sockets.dir;
  const struct {
    std::string operation;
    int expected;
  } cases[] = {
      {"connect:" + a, 0},
      {"connect:" + b, ENOSYS},
      {"bind:" + d + "/c.sock", ENOSYS},
      {"connect:" + d + "//a.sock", 0},
      {"connect:" + d + "/./a.sock", 0},
      {"connect-abstract:burrowkit-test", ENOSYS},
      {"connect-relative:a.sock", ENOSYS},
      {"bind-autobind", ENOSYS},
      // Only the first 110 bytes are judged; the kernel then refuses the length itself.
      {"connect-long:" + a, EINVAL},
      {"connect-long:" + b, ENOSYS},
      // The address ends right where readable memory ends: read exactly its length.
      {"connect-edge:" + a, 0},
      // An unreadable address refuses that call and the command goes on.
      {"connect-badptr", ENOSYS},
      {"connect-inet:1", ECONNREFUSED},
      {"fork:connect:" + b, ENOSYS},
      {"fork:connect:" + a, 0},
      {"thread:connect:" + b, ENOSYS},
      {"thread:connect:" + a, 0},
      {"fork:thread:connect:" + b, ENOSYS},
      // A filter of the command's own with a listener would take connect from the tracer
      // (its notification outranks the trace stop) and let the call go on unchecked.
      {"fork:notified-connect:" + b, ENOSYS},
      {"fork:notified-connect:" + a, 0},
  };
  std::vector<std::string> operations;
  for (const auto& c : cases) operations.push_back(c.operation);
  operations.push_back("exit:3");
  const auto run = run_traced(Mode::DirectWithUnix, exact({a}, {}, false), operations);
  EXPECT_EQ(run.exit_code, 3);
  ASSERT_EQ(run.results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(run.results[i], cases[i].expected) << cases[i].operation;
  }
  EXPECT_FALSE(std::filesystem::exists(d + "/c.sock"));
}

// A denied path written with "//", "/./" or a detour through ".." is the same path.
TEST(TraceSupervision, ADenyListCannotBeSidesteppedBySpellingThePathOtherwise) {
  SocketDirectory sockets("burrowkit-trace", 0755);
  const std::string a = sockets.listen("a.sock");
  const std::string b = sockets.listen("b.sock");
  const std::string d = sockets.dir;
  std::filesystem::create_directory(d + "/sub");
  const auto run = run_traced(
      Mode::ProxyWithUnix, exact({}, {b}, true),
      {"connect:" + a, "connect:" + b, "connect:" + d + "//b.sock", "connect:/" + d + "/./b.sock",
       "connect:" + d + "/sub/../b.sock", "connect:" + d + "/sub/../a.sock"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.results, (std::vector<int>{0, ENOSYS, ENOSYS, ENOSYS, ENOSYS, 0}));
}

// An allowed path is allowed as written: a ".." route to it might pass a symbolic link.
TEST(TraceSupervision, AnAllowListTakesParentComponentsAsWritten) {
  SocketDirectory sockets("burrowkit-trace", 0755);
  const std::string a = sockets.listen("a.sock");
  const std::string d = sockets.dir;
  std::filesystem::create_directory(d + "/sub");
  const auto run = run_traced(Mode::DirectWithUnix, exact({a}, {}, false),
                              {"connect:" + a, "connect:" + d + "/sub/../a.sock"});
  EXPECT_EQ(run.results, (std::vector<int>{0, ENOSYS}));
}

TEST(TraceSupervision, WithoutAPolicyTheCommandRunsTracedForItsStatusOnly) {
  SocketDirectory sockets("burrowkit-trace", 0755);
  const std::string a = sockets.listen("a.sock");
  auto run = run_traced(Mode::Unfiltered, std::nullopt,
                        {"connect:" + a, "clone3", "clone-untraced", "ptrace-attach", "io_uring",
                         "process-vm-readv", "fork:connect:" + a, "kill-self:15"});
  EXPECT_EQ(run.exit_code, 128 + SIGTERM);  // the signal reached the command unchanged
  EXPECT_EQ(run.results, (std::vector<int>{0, ENOSYS, EPERM, EPERM, EPERM, EPERM, 0}));
}

TEST(TraceSupervision, AProgramThatCannotBeStartedFailsTheStart) {
  const int code = testing::run_child([] {
    auto filter = prepare_hardening(true, Mode::Disabled, false);
    if (!filter || !*filter) return 101;
    CommandToRun command{"/nonexistent/program", {}, {}};
    auto pid = start_command(command, [&] { return prepare_traced_command(**filter); });
    return pid ? 0 : *pid.error().raw_os_error();
  });
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
}  // namespace burrowkit::helper
