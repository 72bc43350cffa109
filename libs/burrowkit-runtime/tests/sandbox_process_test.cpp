// Process supervision against children that misbehave or are ended from inside a call:
// `close` must complete when the kernel refuses to end the child and wake the calls
// blocked on it, and must not wait for the calls it interrupted. The children are real
// processes with real pipes; only their kill is made to fail, the way a kill can fail.
#include "burrowkit/runtime/sandbox_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::runtime {
namespace {

using namespace std::chrono_literals;

// `result` failed with `kind` and `message`.
template <class Result>
void expect_failure(const Result& result, RuntimeError::Kind kind, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

class RefusedKill final : public base::Error {
 public:
  std::string message() const override { return "kill refused"; }
};

// `sleep 30` with its stdin and stdout piped. A killable child ends on its kill; an
// unkillable one's kill always fails. `dropped`, when given, is set when it is freed.
class PipedChild final : public backend::SandboxChild {
 public:
  explicit PipedChild(bool killable, std::atomic<bool>* dropped = nullptr)
      : killable_(killable), dropped_(dropped) {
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
  ~PipedChild() override {
    end();
    if (dropped_ != nullptr) *dropped_ = true;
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
    if (!killable_) return std::unexpected(failure(backend::SandboxExecutionError::Kind::Kill));
    end();
    return {};
  }

 private:
  static backend::SandboxExecutionError failure(backend::SandboxExecutionError::Kind kind) {
    return backend::SandboxExecutionError::wrap(kind, RefusedKill());
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool killable_;
  std::atomic<bool>* dropped_;
  pid_t pid_ = -1;
  std::optional<backend::PipeWriter> stdin_;
  std::optional<backend::PipeReader> stdout_;
};

TEST(SandboxProcess, CloseWhoseKillFailsWakesBlockedCallsAndCompletes) {
  auto state = SandboxProcess::adopt(std::make_unique<PipedChild>(false));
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
  expect_failure(close.get(), RuntimeError::Kind::ProcessFailed,
                 "sandbox termination failed: kill refused");

  ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
  expect_failure(read.get(), RuntimeError::Kind::StreamClosed, "sandbox process is closed");

  ASSERT_EQ(wait.wait_for(1s), std::future_status::ready);
  expect_failure(wait.get(), RuntimeError::Kind::ProcessClosed, "sandbox process is closed");

  ASSERT_EQ(write.wait_for(1s), std::future_status::ready);
  expect_failure(write.get(), RuntimeError::Kind::StreamClosed, "sandbox process is closed");

  // Closed for good, and a second close returns at once.
  EXPECT_TRUE(state->close());
  expect_failure(state->try_wait(), RuntimeError::Kind::ProcessClosed, "sandbox process is closed");
}

class EndReport final : public base::Error {
 public:
  explicit EndReport(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// A child with no pipes that runs for `running` polls and then ends as `end` says: with
// a raw status, or with a failure. Like a real backend, it reaps the child on that
// report: asked again, it only says the child is gone.
// A child with no piped streams.
class StreamlessChild : public backend::SandboxChild {
 public:
  std::uint32_t id() const override { return 4242; }
  backend::PipeWriter* stdin() override { return nullptr; }
  backend::PipeReader* stdout() override { return nullptr; }
  backend::PipeReader* stderr() override { return nullptr; }
  std::optional<backend::PipeWriter> take_stdin() override { return std::nullopt; }
  std::optional<backend::PipeReader> take_stdout() override { return std::nullopt; }
  std::optional<backend::PipeReader> take_stderr() override { return std::nullopt; }
};

class ScriptedChild final : public StreamlessChild {
 public:
  using End = std::expected<backend::ExitStatus, std::string>;
  ScriptedChild(int running, End end) : running_(running), end_(std::move(end)) {}

  std::expected<std::optional<backend::ExitStatus>, backend::SandboxExecutionError> try_wait()
      override {
    if (reaped_) return std::unexpected(failure(base::OsError(ECHILD).message()));
    if (running_ > 0) {
      --running_;
      return std::nullopt;
    }
    reaped_ = true;
    if (!end_) return std::unexpected(failure(end_.error()));
    return *end_;
  }
  std::expected<backend::ExitStatus, backend::SandboxExecutionError> wait() override {
    return std::unexpected(failure("not used"));
  }
  std::expected<void, backend::SandboxExecutionError> kill() override {
    reaped_ = true;
    return {};
  }

 private:
  static backend::SandboxExecutionError failure(std::string text) {
    return backend::SandboxExecutionError::wrap(backend::SandboxExecutionError::Kind::TryWait,
                                                EndReport(std::move(text)));
  }

  int running_;
  End end_;
  bool reaped_ = false;
};

// Every status query after the end answers the first outcome again, whichever call saw
// the end first; a kill after the end changes nothing.
TEST(SandboxProcess, EveryStatusQueryAfterTheEndAnswersTheSameOutcome) {
  const std::string timed_out =
      "sandbox status check failed: sandboxed process exceeded its timeout";
  struct Case {
    const char* name;
    ScriptedChild::End end;
    bool first_call_waits;
    std::expected<ExitCode, std::string> outcome;
  };
  const Case cases[] = {
      {"exit seen by wait", 3 << 8, true, 3},
      {"exit seen by try_wait", 0, false, 0},
      {"signal", SIGKILL, true, std::nullopt},
      {"timeout seen by wait", std::unexpected("sandboxed process exceeded its timeout"), true,
       std::unexpected(timed_out)},
      {"timeout seen by try_wait", std::unexpected("sandboxed process exceeded its timeout"), false,
       std::unexpected(timed_out)},
  };
  auto seen = [](const std::expected<ExitCode, RuntimeError>& result)
      -> std::expected<ExitCode, std::string> {
    if (result) return *result;
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::ProcessFailed);
    return std::unexpected(result.error().message());
  };
  auto polled = [](std::expected<std::optional<ExitCode>, RuntimeError> result)
      -> std::expected<ExitCode, RuntimeError> {
    if (!result) return std::unexpected(std::move(result.error()));
    EXPECT_TRUE(result->has_value());
    return result->value_or(ExitCode(-1));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = SandboxProcess::adopt(std::make_unique<ScriptedChild>(2, c.end));
    if (c.first_call_waits) {
      EXPECT_EQ(seen(state->wait()), c.outcome);
    } else {
      // The first polls see a running child.
      for (int i = 0; i < 2; ++i) {
        auto running = state->try_wait();
        ASSERT_TRUE(running);
        EXPECT_FALSE(running->has_value());
      }
      EXPECT_EQ(seen(polled(state->try_wait())), c.outcome);
    }
    EXPECT_EQ(seen(state->wait()), c.outcome);
    EXPECT_EQ(seen(polled(state->try_wait())), c.outcome);
    EXPECT_TRUE(state->kill());
    EXPECT_EQ(seen(state->wait()), c.outcome);
    EXPECT_EQ(seen(polled(state->try_wait())), c.outcome);
    EXPECT_TRUE(state->close());
  }
}

// The control: a kill before the end records a signal-style end, which later queries and
// the child's own end do not change.
TEST(SandboxProcess, KillBeforeTheEndRecordsASignalStyleEnd) {
  auto state = SandboxProcess::adopt(std::make_unique<ScriptedChild>(1000, 0));
  auto running = state->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(state->kill());
  for (int i = 0; i < 2; ++i) {
    auto waited = state->wait();
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, std::nullopt);
    auto polled = state->try_wait();
    ASSERT_TRUE(polled && polled->has_value());
    EXPECT_EQ(**polled, std::nullopt);
  }
}

// A blocked read, write or wait asks the host's check while it blocks and ends as soon as
// the check says so; the stream it held is back in place and the process still works.
// The control: with a check that never says so, the call is still blocked.
TEST(SandboxProcess, BlockedCallsEndWhenTheInterruptionCheckSaysSo) {
  using Call =
      std::function<std::expected<void, RuntimeError>(SandboxProcess&, const Interruption&)>;
  const std::string filler(1 << 20, 'x');
  struct Case {
    const char* name;
    Call call;
    Stream stream;  // the stream the call holds while blocked
  };
  const Case cases[] = {
      {"read",
       [](SandboxProcess& p, const Interruption& i) -> std::expected<void, RuntimeError> {
         auto read = p.read(Stream::Stdout, 64, i);
         if (!read) return std::unexpected(read.error());
         return {};
       },
       Stream::Stdout},
      {"write",
       [&](SandboxProcess& p, const Interruption& i) -> std::expected<void, RuntimeError> {
         // Fills the pipe, then blocks on it.
         while (true) {
           auto written = p.write_stdin(filler, i);
           if (!written) return std::unexpected(written.error());
         }
       },
       Stream::Stdin},
      {"wait",
       [](SandboxProcess& p, const Interruption& i) -> std::expected<void, RuntimeError> {
         auto waited = p.wait(i);
         if (!waited) return std::unexpected(waited.error());
         return {};
       },
       Stream::Stdout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = SandboxProcess::adopt(std::make_unique<PipedChild>(false));
    std::atomic<bool> pending = false;
    std::atomic<int> checks = 0;
    const Interruption interrupted = [&] {
      ++checks;
      return pending.load();
    };
    auto call = std::async(std::launch::async, [&] { return c.call(*state, interrupted); });
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(call.wait_for(0ms), std::future_status::timeout);
    EXPECT_GE(checks.load(), 3);
    const auto asked = std::chrono::steady_clock::now();
    pending = true;
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms + kInterruptCheckInterval);
    auto ended = call.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), RuntimeError::Kind::Interrupted);
    EXPECT_EQ(ended.error().message(), "interrupted while waiting for the sandbox process");
    auto held = state->has_stream(c.stream);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
    auto running = state->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
  }
}

// What a wait or a read ended with, as text.
std::string ended_with(const std::expected<ExitCode, RuntimeError>& waited) {
  if (!waited) return waited.error().message();
  return *waited ? "exit " + std::to_string(**waited) : "signal-style end";
}
std::string ended_with(const std::expected<std::string, RuntimeError>& read) {
  if (!read) return read.error().message();
  return "read \"" + *read + "\"";
}

// A close from the interruption check of a call on the same thread (a host's signal
// handler) does not wait for that call, which would never end: it kills the child and
// returns, the call goes on to the outcome the kill recorded, and only once it has ended
// are the child and the streams let go.
TEST(SandboxProcess, CloseFromTheCheckOfItsOwnCallDoesNotWaitForIt) {
  using Call = std::function<std::string(SandboxProcess&, const Interruption&)>;
  struct Case {
    const char* name;
    Call call;
    std::string ended;
  };
  const Case cases[] = {
      {"wait", [](SandboxProcess& p, const Interruption& i) { return ended_with(p.wait(i)); },
       "signal-style end"},
      {"read",
       [](SandboxProcess& p, const Interruption& i) {
         return ended_with(p.read(Stream::Stdout, 64, i));
       },
       "read \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dropped = false;
    auto state = SandboxProcess::adopt(std::make_unique<PipedChild>(true, &dropped));
    std::optional<std::expected<void, RuntimeError>> closed;
    bool dropped_during_call = true;
    const Interruption interrupted = [&] {
      if (!closed) {
        closed = state->close();
        dropped_during_call = dropped;
      }
      return false;
    };
    EXPECT_EQ(c.call(*state, interrupted), c.ended);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(dropped_during_call);
    EXPECT_TRUE(dropped);
    expect_failure(state->try_wait(), RuntimeError::Kind::ProcessClosed,
                   "sandbox process is closed");
  }
}

// The control: a close on another thread still waits for a call in flight, here a wait
// held up in its check. A close from that check while the other close waits for the call
// returns at once: waiting for that close would wait for the call itself.
TEST(SandboxProcess, CloseOnAnotherThreadWaitsForTheCallInFlight) {
  for (const bool check_closes_too : {false, true}) {
    SCOPED_TRACE(check_closes_too ? "the check closes too" : "the check returns");
    auto state = SandboxProcess::adopt(std::make_unique<PipedChild>(true));
    std::promise<void> in_check;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    std::optional<std::expected<void, RuntimeError>> closed_in_check;
    const Interruption interrupted = [&] {
      if (std::exchange(first, false)) {
        in_check.set_value();
        released.wait();
        if (check_closes_too) closed_in_check = state->close();
      }
      return false;
    };
    auto waited = std::async(std::launch::async, [&] { return state->wait(interrupted); });
    in_check.get_future().wait();
    auto closed = std::async(std::launch::async, [&] { return state->close(); });
    EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    ASSERT_EQ(waited.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(ended_with(waited.get()), "signal-style end");
    if (check_closes_too) {
      ASSERT_TRUE(closed_in_check);
      EXPECT_TRUE(*closed_in_check);
    }
  }
}

// A child that runs until the test ends it and signals what it does on an eventfd of its
// own, or on none; each question about its end is counted.
class SignallingChild final : public StreamlessChild {
 public:
  SignallingChild(bool descriptor, bool needs_polling)
      : event_(descriptor ? ::eventfd(0, EFD_CLOEXEC) : -1), needs_polling_(needs_polling) {}

  // Ends the child and signals it.
  void end() {
    ended_ = true;
    const std::uint64_t one = 1;
    if (event_) {
      EXPECT_EQ(::write(event_.get(), &one, sizeof one), 8);
    }
  }
  int asked() const { return asked_.load(); }

  std::expected<std::optional<backend::ExitStatus>, backend::SandboxExecutionError> try_wait()
      override {
    ++asked_;
    if (!ended_) return std::nullopt;
    return 7 << 8;
  }
  std::expected<backend::ExitStatus, backend::SandboxExecutionError> wait() override {
    return 7 << 8;
  }
  std::expected<void, backend::SandboxExecutionError> kill() override { return {}; }
  backend::WaitSignal wait_signal() override {
    backend::WaitSignal signal;
    if (event_) signal.descriptor = base::UniqueFd(::fcntl(event_.get(), F_DUPFD_CLOEXEC, 0));
    signal.needs_polling = needs_polling_;
    return signal;
  }

 private:
  base::UniqueFd event_;
  bool needs_polling_;
  std::atomic<bool> ended_ = false;
  std::atomic<int> asked_ = 0;
};

// A wait asks the child again when the child signals, and at the steady pace only when
// the child cannot signal everything; either way it ends as soon as the child does.
TEST(SandboxProcess, WaitAsksAgainWhenTheChildSignals) {
  struct Case {
    const char* name;
    bool descriptor;
    bool needs_polling;
    bool steady;  // asked at the poll interval while nothing happens
  };
  const Case cases[] = {
      {"everything signalled", true, false, false},
      {"a guard that signals nothing", true, true, true},
      {"no descriptor", false, false, true},
  };
  const auto quiet = 150ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<SignallingChild>(c.descriptor, c.needs_polling);
    SignallingChild& child = *owned;
    auto state = SandboxProcess::adopt(std::move(owned));
    auto waited = std::async(std::launch::async, [&] { return state->wait(); });
    std::this_thread::sleep_for(quiet);
    ASSERT_EQ(waited.wait_for(0ms), std::future_status::timeout);
    if (c.steady) {
      EXPECT_GE(child.asked(), quiet / kWaitPollInterval / 3);
    } else {
      EXPECT_EQ(child.asked(), 1);
    }
    child.end();
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    auto code = waited.get();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7);
  }
}

void ignore_signal(int) {}

// A signal that breaks a wait's sleep has the interruption check run at once, not at its
// next turn. The control is the pace the check keeps without signals.
TEST(SandboxProcess, ASignalRunsTheInterruptionCheckAtOnce) {
  struct sigaction handler {};
  handler.sa_handler = ignore_signal;  // no SA_RESTART: the signal breaks the sleep
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  auto owned = std::make_unique<SignallingChild>(true, false);
  SignallingChild& child = *owned;
  auto state = SandboxProcess::adopt(std::move(owned));
  std::atomic<int> checks = 0;
  std::promise<pthread_t> waiter;
  auto waited = std::async(std::launch::async, [&] {
    waiter.set_value(::pthread_self());
    return state->wait([&] {
      ++checks;
      return false;
    });
  });
  const pthread_t thread = waiter.get_future().get();
  std::this_thread::sleep_for(10ms);
  const auto begin = std::chrono::steady_clock::now();
  const int before = checks.load();
  constexpr int kSignals = 40;
  for (int i = 0; i < kSignals; ++i) {
    ::pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
  const int by_signals = checks.load() - before;
  const auto paced = (std::chrono::steady_clock::now() - begin) / kInterruptCheckInterval + 1;
  // The pace alone gives about `paced` checks; signals that reach a waiting thread give
  // more. A loaded machine merges signals that arrive while the thread has not yet run,
  // so only a margin over the pace is required.
  EXPECT_GT(by_signals, paced + 2) << "checks " << by_signals << ", paced " << paced;
  child.end();
  ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  ::sigaction(SIGUSR1, &previous, nullptr);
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
