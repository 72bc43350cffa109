// Process supervision when the kernel refuses to end the child: `close` must still
// complete and wake the calls blocked on it. The child is a real
// process with real pipes; only its kill is made to fail, the way a kill can fail.
#include "burrowkit/runtime/sandbox_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::runtime {
namespace {

using namespace std::chrono_literals;

class RefusedKill final : public base::Error {
 public:
  std::string message() const override { return "kill refused"; }
};

// `sleep 30` with its stdin and stdout piped; kill always fails.
class UnkillableChild final : public backend::SandboxChild {
 public:
  UnkillableChild() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_.emplace(base::UniqueFd(in[1]));
    stdout_.emplace(base::UniqueFd(out[0]));
  }
  ~UnkillableChild() override {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }
  backend::PipeWriter* stdin() override { return stdin_ ? &*stdin_ : nullptr; }
  backend::PipeReader* stdout() override { return stdout_ ? &*stdout_ : nullptr; }
  backend::PipeReader* stderr() override { return nullptr; }
  std::optional<backend::PipeWriter> take_stdin() override { return std::move(stdin_); }
  std::optional<backend::PipeReader> take_stdout() override { return std::move(stdout_); }
  std::optional<backend::PipeReader> take_stderr() override { return std::nullopt; }
  std::expected<std::optional<backend::ExitStatus>, backend::SandboxExecutionError> try_wait()
      override {
    return std::nullopt;
  }
  std::expected<backend::ExitStatus, backend::SandboxExecutionError> wait() override {
    return std::unexpected(failure(backend::SandboxExecutionError::Kind::Wait));
  }
  std::expected<void, backend::SandboxExecutionError> kill() override {
    return std::unexpected(failure(backend::SandboxExecutionError::Kind::Kill));
  }

 private:
  static backend::SandboxExecutionError failure(backend::SandboxExecutionError::Kind kind) {
    return backend::SandboxExecutionError::wrap(kind, RefusedKill());
  }

  pid_t pid_ = -1;
  std::optional<backend::PipeWriter> stdin_;
  std::optional<backend::PipeReader> stdout_;
};

TEST(SandboxProcess, CloseWhoseKillFailsWakesBlockedCallsAndCompletes) {
  auto state = SandboxProcess::adopt(std::make_unique<UnkillableChild>());
  auto read = std::async(std::launch::async, [&] { return state->read(Stream::Stdout, 64); });
  auto wait = std::async(std::launch::async, [&] { return state->wait(); });
  // A write that fills the pipe and then blocks on it.
  auto write = std::async(std::launch::async, [&] {
    std::string data(1 << 20, 'x');
    std::expected<std::size_t, RuntimeError> last = 0;
    while (last) last = state->write_stdin(data);
    return last;
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(read.wait_for(0ms), std::future_status::timeout);

  auto close = std::async(std::launch::async, [&] { return state->close(); });
  ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
  auto closed = close.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), RuntimeError::Kind::ProcessFailed);
  EXPECT_EQ(closed.error().message(), "sandbox termination failed: kill refused");

  ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
  auto bytes = read.get();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), RuntimeError::Kind::StreamClosed);
  EXPECT_EQ(bytes.error().message(), "sandbox process is closed");

  ASSERT_EQ(wait.wait_for(1s), std::future_status::ready);
  auto waited = wait.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), RuntimeError::Kind::ProcessClosed);
  EXPECT_EQ(waited.error().message(), "sandbox process is closed");

  ASSERT_EQ(write.wait_for(1s), std::future_status::ready);
  auto written = write.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), RuntimeError::Kind::StreamClosed);
  EXPECT_EQ(written.error().message(), "sandbox process is closed");

  // Closed for good, and a second close returns at once.
  EXPECT_TRUE(state->close());
  auto after = state->try_wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), RuntimeError::Kind::ProcessClosed);
  EXPECT_EQ(after.error().message(), "sandbox process is closed");
}

TEST(SandboxProcess, ExitCodeOfARawStatus) {
  struct Case {
    int status;
    ExitCode code;
  };
  const Case cases[] = {
      {0, 0},
      {3 << 8, 3},
      {255 << 8, 255},
      {SIGKILL, std::nullopt},                // ended by a signal
      {SIGSEGV | 0x80, std::nullopt},         // with a core dump
      {(SIGSTOP << 8) | 0x7f, std::nullopt},  // stopped
  };
  for (const Case& c : cases) EXPECT_EQ(exit_code_of(c.status), c.code) << c.status;
}

}  // namespace
}  // namespace burrowkit::runtime
