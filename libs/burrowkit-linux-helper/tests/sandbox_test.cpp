// The helper program as Bubblewrap runs it: process 1 of a new sandbox, driven over its
// channel by this test playing the module. These run as whoever runs the tests; CTest runs
// the binary a second time as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "burrowkit/channel/helper_failure.hpp"
#include "sandbox_harness.hpp"
#include "socket_directory.hpp"

namespace burrowkit::helper {
namespace {

using namespace testing;
using channel::LinuxHelperRuntimeFailure;
using channel::LinuxHelperRuntimeFailureKind;
using Env = std::map<std::string, std::string>;

const std::string kModeVar = "BURROWKIT_LINUX_NETWORK_MODE";
const std::string kRequiredVar = "BURROWKIT_LINUX_HARDENING_REQUIRED";
const std::string kUnrestrictedVar = "BURROWKIT_LINUX_UNRESTRICTED_FILESYSTEM";

// Builds the helper's argument list with the flag the helper requires placed first, then the
// command's words; command({"/bin/true"}) gives {"--apply-hardening", "/bin/true"}. The vector is
// taken by value, so the caller's copy is left unchanged.
std::vector<std::string> command(std::vector<std::string> words) {
  words.insert(words.begin(), "--apply-hardening");
  return words;
}

// A full run: configure, read the setup frame, release unless setup failed.
struct Outcome {
  std::string setup;  // empty for ready
  Finished finished;
};
// Plays the module's part in order: token and frames, then the setup frame, then the release only
// when setup is ready, because a helper that rejected setup is already exiting. finish then
// collects the exit code, both streams and the status frame. The sandbox is destroyed on return,
// after finish has reaped Bubblewrap.
Outcome run(LaunchOptions options, const Env& environment = {},
            const std::optional<channel::LocalIpcPolicy>& policy = std::nullopt,
            const std::optional<std::string>& bridge_token = std::nullopt) {
  Sandbox sandbox(options);
  sandbox.configure(environment, policy, bridge_token);
  std::string setup = sandbox.read_setup();
  if (setup.empty()) sandbox.release();
  return {setup, sandbox.finish()};
}

// Bad argument vectors. No token or frame is sent, and the helper must still exit 2 with a
// one-line usage error and write no status frame.
TEST(HelperCommandLine, AWrongCommandLineExitsTwoWithoutReadingTheChannel) {
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{}, "missing --apply-hardening\n"},
      {{"--apply-hardening=1", "/bin/true"}, "missing --apply-hardening\n"},
      {{"/bin/true"}, "missing --apply-hardening\n"},
      {{"--apply-hardening"}, "missing hardened program\n"},
  };
  for (const auto& c : cases) {
    Sandbox sandbox(LaunchOptions(c.arguments));
    // finish alone drives each run. A helper that waited on the channel would be killed at
    // finish's 60-second deadline and show 137 instead of 2.
    const auto finished = sandbox.finish();
    EXPECT_EQ(finished.exit_code, 2);
    EXPECT_EQ(finished.err, c.line);
    // This is the text finish stores when the channel ends before any status frame arrives.
    EXPECT_EQ(status_error(finished), "command status frame was not reported");
  }
}

// Each case breaks one authentication rule. The helper exits 125 after writing only its error
// line, so read_setup gets no setup frame and returns a non-empty error.
TEST(HelperAuthentication, FailuresWriteNoFrameAndExit125) {
  int pipe_fds[2];
  // The read end of this pipe is placed at descriptor 64 in the not-a-socket case. Both ends stay
  // open until every case has run, because the cases array only holds the descriptor number.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const struct {
    const char* name;
    testing::LaunchOptions options;
    std::string sent;  // instead of the token
    const char* line;
  } cases[] = {
      {"wrong last byte",
       {command({"/bin/true"})},
       "burrowkit-helper-auth-v0X",
       "invalid Linux hardening helper invocation: authentication token mismatch\n"},
      {"24 bytes",
       {command({"/bin/true"})},
       "burrowkit-helper-auth-v0",
       "invalid Linux hardening helper invocation: Linux authentication token failed: "
       "unexpected end of file\n"},
      {"no descriptor variable",
       {command({"/bin/true"}), {{"BURROWKIT_LINUX_HELPER_AUTH_FD", ""}}},
       "",
       "invalid Linux hardening helper invocation: missing helper environment variable "
       "BURROWKIT_LINUX_HELPER_AUTH_FD\n"},
      {"standard stream",
       {command({"/bin/true"}), {{"BURROWKIT_LINUX_HELPER_AUTH_FD", "2"}}},
       "",
       "invalid Linux hardening helper invocation: authentication descriptor 2 must be above "
       "the standard streams\n"},
      {"not a socket",
       {command({"/bin/true"}), {}, false, {}, pipe_fds[0]},
       "",
       "invalid Linux hardening helper invocation: authentication descriptor is not a Unix "
       "socket: Socket operation on non-socket (os error 88)\n"},
  };
  for (const auto& c : cases) {
    Sandbox sandbox(c.options);
    // After the bytes are sent, shutting down the write side gives the helper end of file. That is
    // why the 24-byte case fails with "unexpected end of file" instead of waiting for more input.
    sandbox.send(c.sent);
    shutdown(sandbox.module_fd(), SHUT_WR);
    EXPECT_NE(sandbox.read_setup(), "") << c.name;
    const auto finished = sandbox.finish();
    EXPECT_EQ(finished.exit_code, 125) << c.name;
    EXPECT_EQ(finished.err, c.line) << c.name;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The module's environment frame here carries two BURROWKIT_ names. The command's env output must
// contain neither, while ordinary variables, including NO_PROXY outside the proxy modes, arrive
// unchanged.
TEST(HelperUntraced, PassesTheEnvironmentAndTheExitCodeThrough) {
  const Env environment = {{"GREETING", "hello world"},
                           {"BURROWKIT_LINUX_NETWORK_MODE", "disabled"},
                           {"BURROWKIT_LINUX_HELPER_AUTH_FD", "64"},
                           {"NO_PROXY", "kept outside the proxy modes"}};
  const auto outcome = run({command({"/bin/sh", "-c", "env | sort; exit 3"})}, environment);
  EXPECT_EQ(outcome.setup, "");
  EXPECT_EQ(outcome.finished.exit_code, 3);
  // The raw status is the wait status word: exit code 3 shifted left eight bits gives 0x300.
  EXPECT_EQ(raw_status(outcome.finished), 0x300);
  // sh adds PWD (and SHLVL, _) of its own; nothing of the helper's reaches it.
  EXPECT_NE(outcome.finished.out.find("GREETING=hello world\n"), std::string::npos);
  EXPECT_NE(outcome.finished.out.find("NO_PROXY=kept outside the proxy modes\n"),
            std::string::npos);
  EXPECT_EQ(outcome.finished.out.find("BURROWKIT_"), std::string::npos);
}

// What the kernel says about the command: its tracer, no-new-privileges, its filters.
TEST(HelperStatus, TheCommandRunsUnderTheHelpersTraceAndFilters) {
  // grep prints the four matching lines of its own /proc/self/status, and that process is the
  // command itself. Each expected string therefore shows the kernel's view of the tracer (1 is the
  // helper, process 1 of the sandbox), no-new-privileges, seccomp mode 2 and the number of
  // filters.
  const std::vector<std::string> words = {
      "/bin/grep", "-E", "^(TracerPid|NoNewPrivs|Seccomp|Seccomp_filters):", "/proc/self/status"};
  const struct {
    Env helper_environment;
    std::optional<channel::LocalIpcPolicy> policy;
    const char* out;
  } cases[] = {
      // Untraced, under no program (Bubblewrap sets no-new-privileges itself).
      {{}, std::nullopt, "TracerPid:\t0\nNoNewPrivs:\t1\nSeccomp:\t0\nSeccomp_filters:\t0\n"},
      // A restricted view: the set-id file, clone3 and command programs.
      {{{kRequiredVar, "1"}},
       std::nullopt,
       "TracerPid:\t1\nNoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t3\n"},
      // The host's own filesystem with a network mode: no set-id file program.
      {{{kRequiredVar, "1"}, {kModeVar, "direct-without-unix"}, {kUnrestrictedVar, "1"}},
       std::nullopt,
       "TracerPid:\t1\nNoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t2\n"},
      {{{kModeVar, "direct-with-unix"}},
       channel::LocalIpcPolicy{},
       "TracerPid:\t1\nNoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t4\n"},
  };
  for (const auto& c : cases) {
    // Only the helper environment and the policy vary here, and the module's environment frame
    // stays empty. Passing a policy makes configure send the local IPC frame.
    const auto outcome = run({command(words), c.helper_environment}, {}, c.policy);
    EXPECT_EQ(outcome.finished.out, c.out);
  }
}

// Each case fixes the exit code, the raw wait status, the setup text and any typed runtime
// failure. A death by signal gives exit code 1, with the signal number as the raw status (9 for
// SIGKILL). A missing program depends on tracing: untraced, setup is ready and the failure arrives
// as CommandStart with errno 2 and exit 126; traced, it comes back in the setup frame with exit
// 125.
TEST(HelperStatus, ExitCodesAndStatusFramesForEachWayTheCommandEnds) {
  const struct {
    const char* name;
    Env helper_environment;
    std::vector<std::string> words;
    int exit_code;
    std::optional<std::int32_t> raw_status;
    std::string setup;
    std::optional<LinuxHelperRuntimeFailure> failure;
  } cases[] = {
      {"untraced exit 3", {}, {kSocketProbe, "exit:3"}, 3, 0x300, "", {}},
      {"traced exit 3", {{kRequiredVar, "1"}}, {kSocketProbe, "exit:3"}, 3, 0x300, "", {}},
      {"untraced SIGKILL", {}, {kSocketProbe, "kill-self:9"}, 1, 9, "", {}},
      {"traced SIGKILL", {{kRequiredVar, "1"}}, {kSocketProbe, "kill-self:9"}, 1, 9, "", {}},
      {"untraced missing program",
       {},
       {"/nonexistent/program"},
       126,
       {},
       "",
       LinuxHelperRuntimeFailure{LinuxHelperRuntimeFailureKind::CommandStart, 2}},
      {"traced missing program",
       {{kRequiredVar, "1"}},
       {"/nonexistent/program"},
       125,
       {},
       "Linux hardening helper rejected setup: command start failed with OS error 2",
       {}},
      {"unknown mode",
       {{kModeVar, "Proxy"}},
       {"/bin/true"},
       125,
       {},
       "Linux hardening helper rejected setup: network hardening mode failed",
       {}},
  };
  for (const auto& c : cases) {
    const auto outcome = run({command(c.words), c.helper_environment});
    EXPECT_EQ(outcome.setup, c.setup) << c.name;
    EXPECT_EQ(outcome.finished.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(raw_status(outcome.finished), c.raw_status) << c.name;
    EXPECT_EQ(runtime_failure(outcome.finished), c.failure) << c.name;
  }
}

// Checks the exact standard-error line for the same two failures. The unknown mode is reported as
// a setup failure and the missing program as a runtime failure.
TEST(HelperStatus, FailureLinesOnStandardError) {
  auto outcome = run({command({"/bin/true"}), {{kModeVar, "Proxy"}}});
  EXPECT_EQ(outcome.finished.err,
            "Linux helper setup failed: unknown network hardening mode Proxy\n");
  outcome = run({command({"/nonexistent/program"})});
  EXPECT_EQ(outcome.finished.err,
            "Linux helper runtime failed: sandbox command start failed: No such file or "
            "directory (os error 2)\n");
}

// The command gets its standard streams and nothing else of the helper's.
TEST(HelperStatus, TheCommandInheritsOnlyTheStandardStreams) {
  // Runs both the untraced case (empty string, no variable set) and the hardened case. Each must
  // leave the command nothing beyond descriptors 0 to 2 and the one ls opens.
  for (const char* required : {"", "1"}) {
    Env helper_environment;
    if (*required) helper_environment[kRequiredVar] = required;
    // ls itself holds the directory it lists open as descriptor 3.
    const auto outcome = run({command({"/bin/ls", "/proc/self/fd"}), helper_environment});
    EXPECT_EQ(outcome.finished.out, "0\n1\n2\n3\n") << "hardening " << required;
  }
}

// Supervision ends with the command itself; what it left behind dies with the sandbox.
TEST(HelperStatus, ACommandThatLeavesAChildRunningEndsAtOnce) {
  // The clock starts before the sandbox exists, so the 20-second bound also covers setup. The
  // bound is far below finish's 60-second kill, so a helper that waited for the leftover sleeper
  // fails here.
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      run({command({kSocketProbe, "spawn-sleeper", "exit:4"}), {{kRequiredVar, "1"}}});
  EXPECT_EQ(outcome.finished.exit_code, 4);
  // 0x400 is exit code 4 shifted left eight bits, meaning the command's own exit and not the
  // sleeper's.
  EXPECT_EQ(raw_status(outcome.finished), 0x400);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Pipelines, vfork-style spawning and threads under supervision, with a local IPC policy so
// that every connect stops.
TEST(HelperStatus, TracedCommandsSpawnProcessesAndThreadsNormally) {
  // Both commands run in direct-with-unix with an empty LocalIpcPolicy. The shell case covers a
  // pipeline and a nested exit status (the 7 echoed from $?). The Python case covers subprocess,
  // posix_spawn and eight threads started and joined.
  const struct {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"/bin/sh", "-c", "echo abc | tr a b | cat; sh -c 'exit 7'; echo $?"}, "bbc\n7\n"},
      {{"/usr/bin/python3", "-c",
        "import os, subprocess, threading\n"
        "r = subprocess.run(['/bin/echo', 'spawned'], capture_output=True).stdout\n"
        "p = os.posix_spawn('/bin/true', ['true'], {})\n"
        "_, s = os.waitpid(p, 0)\n"
        "t = [threading.Thread(target=lambda: None) for _ in range(8)]\n"
        "[x.start() for x in t]; [x.join() for x in t]\n"
        "print(r.decode().strip(), s)"},
       "spawned 0\n"},
  };
  for (const auto& c : cases) {
    const auto outcome =
        run({command(c.words), {{kModeVar, "direct-with-unix"}}}, {}, channel::LocalIpcPolicy{});
    // The error output is printed with a failed check, because a supervision problem would show up
    // there.
    EXPECT_EQ(outcome.finished.exit_code, 0) << outcome.finished.err;
    EXPECT_EQ(outcome.finished.out, c.out);
  }
}

// Every hardened run: a 32-bit chmod would pass the x86-64 rules. The untraced run has no
// filter to pass.
TEST(HelperStatus, AThirtyTwoBitSystemCallKillsAHardenedCommand) {
  // Three runs: the untraced one, which has no seccomp program, and two hardened ones whose filter
  // sets differ.
  const struct {
    const char* name;
    Env helper_environment;
  } cases[] = {
      {"untraced", {}},
      {"restricted view", {{kRequiredVar, "1"}}},
      {"unrestricted view, network mode",
       {{kRequiredVar, "1"}, {kModeVar, "direct-without-unix"}, {kUnrestrictedVar, "1"}}},
  };
  for (const auto& c : cases) {
    const auto outcome = run({command({kSocketProbe, "int80"}), c.helper_environment});
    const auto status = raw_status(outcome.finished);
    // An empty helper environment marks the untraced case. It is judged only by the kernel's own
    // answer and skips the exit-code and output checks.
    if (c.helper_environment.empty()) {
      // getpid answers, unless the kernel has no 32-bit emulation, which faults.
      EXPECT_TRUE(status == 0 || status == SIGSEGV) << status.value_or(-1);
      continue;
    }
    // The probe's death by signal maps to exit code 1, as in the status test. It prints nothing
    // because it dies inside the call.
    EXPECT_EQ(outcome.finished.exit_code, 1) << c.name;
    EXPECT_EQ(outcome.finished.out, "") << c.name;
    // SIGSYS from the architecture check; a kernel without 32-bit emulation faults instead.
    EXPECT_TRUE(status == SIGSYS || status == SIGSEGV) << status.value_or(-1) << " " << c.name;
  }
}

// A module that is gone before a frame can be written: the helper still says what failed
// and exits with the code it would have used.
TEST(HelperFrames, FramesThatCannotBeWrittenAreReportedOnStandardError) {
  {
    // Unknown mode Proxy makes setup fail. The module end is shut in both directions right after
    // the token, so the helper's write of its typed failure meets a closed peer. The EPIPE line
    // comes before the setup failure line itself.
    Sandbox sandbox({command({"/bin/true"}), {{kModeVar, "Proxy"}}});
    sandbox.send_token();
    shutdown(sandbox.module_fd(), SHUT_RDWR);
    const auto finished = sandbox.finish();
    EXPECT_EQ(finished.exit_code, 125);
    EXPECT_EQ(finished.err,
              "failed to report typed Linux helper setup failure: Broken pipe (os error 32)\n"
              "Linux helper setup failed: unknown network hardening mode Proxy\n");
  }
  // The command sleeps 0.3 seconds so that the shutdown after release happens before the helper
  // writes the status frame. The failed write turns the command's exit 4 into 125, in both the
  // untraced and the hardened run.
  for (const char* required : {"", "1"}) {
    Env helper_environment;
    if (*required) helper_environment[kRequiredVar] = required;
    Sandbox sandbox({command({"/bin/sh", "-c", "sleep 0.3; exit 4"}), helper_environment});
    sandbox.configure({});
    ASSERT_EQ(sandbox.read_setup(), "");
    sandbox.release();
    shutdown(sandbox.module_fd(), SHUT_RDWR);
    const auto finished = sandbox.finish();
    EXPECT_EQ(finished.exit_code, 125) << "hardening " << required;
    EXPECT_EQ(finished.err,
              "failed to report sandboxed command status: sandbox command status write failed: "
              "Broken pipe (os error 32)\n")
        << "hardening " << required;
  }
}

// The helper receives a frame that is well formed but must be rejected. Setup fails with only the
// category text and exit 125, and the detail appears on standard error alone.
TEST(HelperFrames, AnInvalidEnvironmentFrameIsSetupFailureThree) {
  Sandbox sandbox(LaunchOptions(command({"/bin/true"})));
  sandbox.send_token();
  // One variable whose name holds "=".
  const std::string frame = std::string("BKENV\x01", 6) + std::string(7, '\0') + "\x01" +
                            std::string(7, '\0') + "\x03" + "A=B" + std::string(7, '\0') + "\x01" +
                            "x";
  // Sent raw after the token, in place of the environment frame configure would write.
  sandbox.send(frame);
  EXPECT_EQ(sandbox.read_setup(),
            "Linux hardening helper rejected setup: environment frame failed");
  const auto finished = sandbox.finish();
  EXPECT_EQ(finished.exit_code, 125);
  EXPECT_EQ(finished.err,
            "Linux helper setup failed: environment frame contains an invalid variable name\n");
}

// A raw local IPC frame sent after the token in direct-with-unix mode. The setup frame carries
// only the category, and standard error names the bad default mode.
TEST(HelperFrames, AnInvalidLocalIpcFrameIsSetupFailureThirteen) {
  Sandbox sandbox({command({"/bin/true"}), {{kModeVar, "direct-with-unix"}}});
  sandbox.send_token();
  sandbox.send(std::string("BKIPC\x01\x02", 7));
  EXPECT_EQ(sandbox.read_setup(), "Linux hardening helper rejected setup: local IPC frame failed");
  const auto finished = sandbox.finish();
  EXPECT_EQ(finished.err,
            "Linux helper setup failed: invalid local IPC policy frame: local IPC frame has "
            "unknown default mode 2\n");
}

// Setup succeeds, then a release marker other than "run" is sent. The helper exits 125 and echo
// never runs, so standard output stays empty in both the untraced and the hardened run.
TEST(HelperFrames, AReleaseOtherThanRunEndsTheHelperWithoutRunningTheCommand) {
  for (const char* required : {"", "1"}) {
    Env helper_environment;
    if (*required) helper_environment[kRequiredVar] = required;
    Sandbox sandbox({command({"/bin/echo", "ran"}), helper_environment});
    sandbox.configure({});
    EXPECT_EQ(sandbox.read_setup(), "");
    sandbox.release("rum");
    const auto finished = sandbox.finish();
    EXPECT_EQ(finished.exit_code, 125);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "failed Linux sandbox setup handshake: invalid setup release token\n");
  }
}

// A run as the module sets up network mode `mode` (0 to 5) with hardening required, or an
// untraced run for -1; `binds` are host directories bound read-write. An unrestricted view
// is told to the helper in the hardened runs only, as the module does.
Outcome run_in_mode(int mode, std::vector<std::string> words,
                    std::vector<std::pair<std::string, std::string>> binds = {},
                    bool restricted_filesystem = true) {
  // Indexed by mode. Entry 0 is null because mode 0 sets no mode variable, which leaves hardening
  // required without a network mode.
  const char* modes[] = {nullptr, "direct-without-unix", "direct-with-unix", "disabled",
                         "proxy", "proxy-with-unix"};
  Env helper_environment;
  // Mode -1 sets neither variable, giving the untraced run; an unrestricted view is therefore only
  // reported in hardened runs.
  if (mode >= 0) helper_environment[kRequiredVar] = "1";
  if (mode >= 0 && !restricted_filesystem) helper_environment[kUnrestrictedVar] = "1";
  if (mode > 0) helper_environment[kModeVar] = modes[mode];
  std::optional<channel::LocalIpcPolicy> policy;
  // Only modes 2 and 5, the two with-unix modes, get a local IPC frame, and it holds the default
  // policy.
  if (mode == 2 || mode == 5) policy = channel::LocalIpcPolicy{};
  std::optional<std::string> bridge_token;
  // The proxy modes need gateway settings and a 32-byte bridge token to pass setup. The gateway
  // path may be missing, since the mode table test asserts a ready setup with it.
  if (mode >= 4) {
    helper_environment["BURROWKIT_LINUX_GATEWAY_SOCKET"] = "/nonexistent/gateway.sock";
    helper_environment["BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT"] = "4";
    bridge_token = std::string(32, 't');
  }
  // Modes 3 and up (disabled and both proxy modes) also get a new network namespace. The module's
  // environment frame is empty.
  return run({command(std::move(words)), helper_environment, mode >= 3, std::move(binds)}, {},
             policy, bridge_token);
}

// What each mode's seccomp programs let the command do, seen from inside the sandbox.
TEST(HelperNetworkModes, EachModeRefusesWhatItsTableRefuses) {
  const struct {
    std::string operation;
    const char* by_mode;  // modes 0 (hardening required) to 5: A succeeds, R EPERM
  } cases[] = {
      {"socket:1:1", "ARAARA"},
      {"socket:1:0x80801", "ARAARA"},  // SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK
      {"socket:1:2", "ARRRRR"},
      {"socket:1:5", "ARRRRR"},
      {"socket:1:3", "ARRRRR"},  // SOCK_RAW would be a datagram socket
      {"socket:0x100000001:1", "ARAARA"},
      {"socket:0x100000001:2", "ARRRRR"},
      {"socket:1:0x100000002", "ARRRRR"},
      {"socket:2:1", "AAARAA"},
      {"socket:10:2", "AAARAA"},
      {"socket:0x100000002:1", "AAARAA"},
      {"socket:16:3", "AAARRR"},
      {"socketpair:1:1", "AAAAAA"},
      {"socketpair:1:5", "AAAAAA"},
      {"socketpair:1:2", "ARRRRR"},
      {"socketpair:1:3", "ARRRRR"},
      {"socketpair:0x100000001:2", "ARRRRR"},
      {"clone-untraced", "RRRRRR"},
      {"ptrace-attach", "RRRRRR"},
      {"io_uring", "RRRRRR"},
      {"process-vm-readv", "RRRRRR"},
  };
  // All operations run in one probe call with clone3 last, so each result lines up with its case
  // by index, plus one trailing entry.
  std::vector<std::string> words = {kSocketProbe};
  for (const auto& c : cases) words.push_back(c.operation);
  words.push_back("clone3");
  for (int mode = 0; mode < 6; ++mode) {
    const auto outcome = run_in_mode(mode, words);
    ASSERT_EQ(outcome.setup, "") << "mode " << mode;
    const auto results = probe_results(outcome.finished.out);
    // A short result list means the probe stopped early. This assertion ends the mode before the
    // loop indexes past the end.
    ASSERT_EQ(results.size(), std::size(cases) + 1) << "mode " << mode << outcome.finished.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(results[i], cases[i].by_mode[mode] == 'R' ? EPERM : 0)
          << cases[i].operation << " in mode " << mode;
    }
    // clone3 answers ENOSYS in all six modes, mode 0 included.
    EXPECT_EQ(results.back(), ENOSYS) << "clone3 in mode " << mode;
  }
}

// Tries a set-id mode and then a plain one with chmod, a creating open, mknod and chmod of
// a directory in the directory given; one line per mode, the errno of each call.
constexpr const char* kSetIdProbe = R"(
import os, sys
os.chdir(sys.argv[1])
open("existing", "w").close()
os.mkdir("directory")
def attempt(call):
    try:
        call()
        return 0
    except OSError as error:
        return error.errno
for mode in (0o4755, 0o2755, 0o6755, 0o755):
    print(attempt(lambda: os.chmod("existing", mode)),
          attempt(lambda: os.close(os.open("open-%o" % mode, os.O_CREAT | os.O_WRONLY, mode))),
          attempt(lambda: os.mknod("node-%o" % mode, 0o100000 | mode)),
          attempt(lambda: os.chmod("directory", mode)))
)";

// Refused in every restricted view, hardened by a network mode or not; the host's own
// filesystem, which the command can already write as the host user, is left alone.
TEST(HelperSetIdFiles, EveryRestrictedViewRefusesSetIdModes) {
  // Twelve runs: all six modes with a restricted view, then the untraced run and modes 1 to 5 on
  // the host's own filesystem. Each run gets a fresh 0700 directory bound at the same path inside
  // the sandbox.
  const struct {
    int mode;
    bool restricted;
  } runs[] = {{0, true},   {1, true},  {2, true},  {3, true},  {4, true},  {5, true},
              {-1, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}};
  for (const auto& run : runs) {
    SocketDirectory directory("burrowkit-setid", 0700);
    const auto outcome =
        run_in_mode(run.mode, {"/usr/bin/python3", "-c", kSetIdProbe, directory.dir},
                    {{directory.dir, directory.dir}}, run.restricted);
    const std::string name =
        "mode " + std::to_string(run.mode) + (run.restricted ? " restricted" : " unrestricted");
    EXPECT_EQ(outcome.finished.exit_code, 0) << name << outcome.finished.err;
    // Each output row gives the errnos of chmod, creating open, mknod and directory chmod for one
    // mode, where 1 is EPERM. Restricted runs refuse the three set-id modes and allow 0o755;
    // unrestricted runs allow all four.
    EXPECT_EQ(outcome.finished.out, run.restricted ? "1 1 1 1\n1 1 1 1\n1 1 1 1\n0 0 0 0\n"
                                                   : "0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n")
        << name;
    // The host then inspects the directory itself. A set-id bit on any entry must appear exactly
    // when the view was unrestricted, so a refused call that still left the bit behind fails here.
    bool setid_left = false;
    for (const auto& entry : std::filesystem::directory_iterator(directory.dir)) {
      struct stat st {};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      setid_left |= (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    }
    EXPECT_EQ(setid_left, !run.restricted) << name;
  }
}

// The untraced run reaches the kernel with calls every hardened run refuses.
TEST(HelperSetIdFiles, TheUntracedRunInstallsNoProgram) {
  // Mode -1 is the run with no helper variables. Every hardened row of the mode table gives EPERM
  // for this same operation.
  const auto outcome = run_in_mode(-1, {kSocketProbe, "io_uring"});
  // A null parameter block: the kernel's answer, not a filter's.
  EXPECT_EQ(probe_results(outcome.finished.out), (std::vector<int>{EFAULT}));
}

TEST(HelperNetworkModes, DisabledRefusesTheNetworkCallsOutright) {
  // Disabled mode with the network namespace unshared. The four operations include a connect made
  // from a forked child.
  const auto outcome = run({command({kSocketProbe, "connect-inet:80", "connect:/tmp/none.sock",
                                     "bind-autobind", "fork:connect:/tmp/none.sock"}),
                            {{kModeVar, "disabled"}},
                            true});
  // connect-inet cannot even create its socket; the Unix calls are refused at connect/bind.
  EXPECT_EQ(probe_results(outcome.finished.out), (std::vector<int>{EPERM, EPERM, EPERM, EPERM}));
}

TEST(HelperTraceSupervision, TheLocalIpcPolicyDecidesInsideTheSandbox) {
  // The directory is 0777 and bound at the same path, so the probe inside sees both listening
  // sockets at their host paths.
  SocketDirectory sockets("burrowkit-sandbox", 0777);
  const std::string a = sockets.listen("a.sock"), b = sockets.listen("b.sock");
  const std::string d = sockets.dir;
  channel::LocalIpcPolicy policy;
  policy.allowed = {a};
  policy.default_allow = false;
  // The results, in order: a is allowed (0); b is refused with ENOSYS; binding c.sock is refused
  // and the file is never created; a written with a doubled slash is allowed; the abstract,
  // relative and bad-pointer addresses are refused. The same decisions hold across fork, threads,
  // a thread inside a forked child, and the notified connect.
  const auto outcome = run(
      {command({kSocketProbe, "connect:" + a, "connect:" + b, "bind:" + d + "/c.sock",
                "connect:" + d + "//a.sock", "connect-abstract:x", "connect-relative:a.sock",
                "connect-edge:" + a, "connect-badptr", "fork:connect:" + b, "thread:connect:" + b,
                "fork:thread:connect:" + a, "fork:notified-connect:" + b}),
       {{kModeVar, "direct-with-unix"}},
       false,
       {{d, d}}},
      {}, policy);
  EXPECT_EQ(outcome.setup, "");
  EXPECT_EQ(outcome.finished.exit_code, 0) << outcome.finished.err;
  EXPECT_EQ(probe_results(outcome.finished.out),
            (std::vector<int>{0, ENOSYS, ENOSYS, 0, ENOSYS, ENOSYS, 0, ENOSYS, ENOSYS, ENOSYS, 0,
                              ENOSYS}));
  EXPECT_FALSE(std::filesystem::exists(d + "/c.sock"));

  // The inverse policy allows by default and denies only b. Spelling b's path with // or /./ still
  // hits the denial, so paths are not matched as literal strings.
  policy.allowed = {};
  policy.denied = {b};
  policy.default_allow = true;
  const auto denied = run({command({kSocketProbe, "connect:" + a, "connect:" + b,
                                    "connect:" + d + "//b.sock", "connect:" + d + "/./b.sock"}),
                           {{kModeVar, "direct-with-unix"}},
                           false,
                           {{d, d}}},
                          {}, policy);
  EXPECT_EQ(probe_results(denied.finished.out), (std::vector<int>{0, ENOSYS, ENOSYS, ENOSYS}));
}

// The host side of the gateway: checks the bridge token, counts the bytes until the end of
// input, then answers with what it saw.
class FakeGateway {
 public:
  // Binds and listens at path, then opens the socket file's mode to everyone so that a connect
  // from inside the sandbox is not refused by its permissions. The acceptor thread hands each
  // connection to a worker thread of its own.
  explicit FakeGateway(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    chmod(path.c_str(), 0777);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the listener down, and that failure ends the
        // thread.
        if (fd < 0) return;
        // The lock guards workers_ while the acceptor appends to it.
        std::lock_guard lock(mutex_);
        workers_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  // The order matters: the shutdown ends accept so the acceptor can be joined. Only after that
  // join does workers_ stop growing, so joining the workers needs no lock.
  ~FakeGateway() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (auto& worker : workers_) worker.join();
  }
  // 31 'k' bytes plus '!', 32 bytes in all, which is exactly the length serve reads as the token.
  static inline const std::string kToken = std::string(31, 'k') + "!";

 private:
  // Reads exactly 32 bytes as the token, looping over short reads, then counts every remaining
  // byte until the peer shuts its side, and replies once. A token cut short by end of file keeps
  // trailing zero bytes, so it compares unequal and the reply says "bad token".
  static void serve(int fd) {
    std::string token(32, '\0');
    std::size_t got = 0;
    ssize_t n;
    while (got < 32 && (n = read(fd, token.data() + got, 32 - got)) > 0) got += n;
    std::size_t count = 0;
    char buffer[65536];
    while ((n = read(fd, buffer, sizeof buffer)) > 0) count += n;
    const std::string reply =
        (token == kToken ? "token ok, " : "bad token, ") + std::to_string(count) + " bytes\n";
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  }

  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Runs proxy_probe in the given proxy mode against a FakeGateway in a fresh socket directory bound
// into the sandbox, with the network unshared and kToken as the bridge token. The gateway lives
// only for this call; its destructor joins the workers once the run has finished.
Outcome run_proxied(const char* mode, const std::string& limit, std::vector<std::string> steps,
                    const Env& environment = {}) {
  SocketDirectory sockets("burrowkit-sandbox", 0777);
  const std::string gateway_path = sockets.dir + "/gateway.sock";
  FakeGateway gateway(gateway_path);
  steps.insert(steps.begin(), kProxyProbe);
  std::optional<channel::LocalIpcPolicy> policy;
  if (std::string(mode) == "proxy-with-unix") policy = channel::LocalIpcPolicy{};
  return run({command(steps),
              {{kModeVar, mode},
               {"BURROWKIT_LINUX_GATEWAY_SOCKET", gateway_path},
               {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", limit}},
              true,
              {{sockets.dir, sockets.dir}}},
             environment, policy, FakeGateway::kToken);
}

// The frame's own HTTP_PROXY and NO_PROXY values must not survive. The proxy variables point at
// the bridge on a port chosen at run time, and both NO_PROXY spellings are removed.
TEST(HelperBridge, ProxyVariablesPointAtTheBridgeAndReplaceTheFramesOwn) {
  const auto outcome =
      run_proxied("proxy", "8", {"env"},
                  {{"HTTP_PROXY", "http://elsewhere:1"}, {"NO_PROXY", "*"}, {"no_proxy", "*"}});
  ASSERT_EQ(outcome.setup, "");
  const std::string& out = outcome.finished.out;
  const auto port_at = out.find("HTTP_PROXY=http://127.0.0.1:");
  ASSERT_NE(port_at, std::string::npos) << out;
  const std::string port = out.substr(port_at + 28, out.find('\n', port_at) - port_at - 28);
  EXPECT_EQ(out, "HTTP_PROXY=http://127.0.0.1:" + port + "\nhttps_proxy=http://127.0.0.1:" + port +
                     "\nALL_PROXY=socks5h://127.0.0.1:" + port +
                     "\nall_proxy=socks5h://127.0.0.1:" + port +
                     "\nNO_PROXY=(unset)\nno_proxy=(unset)\nPIP_PROXY=http://127.0.0.1:" + port +
                     "\ndocker_https_proxy=http://127.0.0.1:" + port + "\n");
}

TEST(HelperBridge, RelaysWithTheTokenFirstInBothProxyModes) {
  for (const char* mode : {"proxy", "proxy-with-unix"}) {
    // Two connections, one of 5 bytes and one of 10485760 bytes (10 MiB). Each reply confirms the
    // token arrived first and that every byte was relayed.
    const auto outcome = run_proxied(mode, "8", {"send:5", "send:10485760"});
    EXPECT_EQ(outcome.setup, "") << mode;
    EXPECT_EQ(outcome.finished.exit_code, 0) << mode << outcome.finished.err;
    EXPECT_EQ(outcome.finished.out, "token ok, 5 bytes\ntoken ok, 10485760 bytes\n") << mode;
  }
}

TEST(HelperBridge, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // With a limit of 1, a second connection made while the first is held gets closed. After the
  // first is released, a retried send gets through.
  const auto outcome = run_proxied("proxy", "1", {"hold", "refused", "release", "send-retry:3"});
  EXPECT_EQ(outcome.finished.out, "held\nclosed\nreleased\ntoken ok, 3 bytes\n");
}

// Outside the proxy modes the gateway variables are not even read, and no bridge exists.
TEST(HelperBridge, NoBridgeOutsideTheProxyModes) {
  // These gateway values (a relative path, limit 0) would fail setup in a proxy mode, so a ready
  // setup shows they are not read. NO_PROXY from the frame survives.
  for (const char* mode : {"direct-without-unix", "disabled"}) {
    const auto outcome = run({command({kProxyProbe, "env"}),
                              {{kModeVar, mode},
                               {"BURROWKIT_LINUX_GATEWAY_SOCKET", "relative"},
                               {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "0"}},
                              true},
                             {{"NO_PROXY", "*"}});
    EXPECT_EQ(outcome.setup, "") << mode;
    EXPECT_EQ(outcome.finished.out,
              "HTTP_PROXY=(unset)\nhttps_proxy=(unset)\nALL_PROXY=(unset)\nall_proxy=(unset)\n"
              "NO_PROXY=*\nno_proxy=(unset)\nPIP_PROXY=(unset)\ndocker_https_proxy=(unset)\n")
        << mode;
  }
}

// Each case sets proxy mode with one bad gateway setting. The setup frame carries only the
// category, while standard error names the setting.
TEST(HelperBridge, BadGatewaySettingsAreSetupFailureTwo) {
  const struct {
    Env environment;
    const char* line;
  } cases[] = {
      {{{"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "8"}},
       "Linux helper setup failed: missing gateway socket\n"},
      {{{"BURROWKIT_LINUX_GATEWAY_SOCKET", "run/gateway.sock"},
        {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "8"}},
       "Linux helper setup failed: gateway socket must be absolute: run/gateway.sock\n"},
      {{{"BURROWKIT_LINUX_GATEWAY_SOCKET", "/g.sock"},
        {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "0"}},
       "Linux helper setup failed: gateway connection limit must be non-zero\n"},
      {{{"BURROWKIT_LINUX_GATEWAY_SOCKET", "/g.sock"},
        {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "-5"}},
       "Linux helper setup failed: invalid gateway connection limit: invalid digit found in "
       "string\n"},
  };
  for (const auto& c : cases) {
    Env environment = c.environment;
    environment[kModeVar] = "proxy";
    Sandbox sandbox({command({"/bin/true"}), environment, true});
    sandbox.configure({}, std::nullopt, FakeGateway::kToken);
    EXPECT_EQ(sandbox.read_setup(), "Linux hardening helper rejected setup: gateway bridge failed");
    EXPECT_EQ(sandbox.finish().err, c.line);
  }
  // The channel ends inside the bridge token: no error number travels.
  Sandbox sandbox({command({"/bin/true"}),
                   {{kModeVar, "proxy"},
                    {"BURROWKIT_LINUX_GATEWAY_SOCKET", "/g.sock"},
                    {"BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT", "8"}},
                   true});
  // Five bytes are sent instead of the 32-byte bridge token, followed by end of file.
  sandbox.send_token();
  sandbox.send("short");
  shutdown(sandbox.module_fd(), SHUT_WR);
  EXPECT_EQ(sandbox.read_setup(), "Linux hardening helper rejected setup: gateway bridge failed");
  EXPECT_EQ(sandbox.finish().err,
            "Linux helper setup failed: Linux bridge token failed: unexpected end of file\n");
}

}  // namespace
}  // namespace burrowkit::helper
