/*
 * Tests the type-erased launch path: through a DynSandbox reference, an ErasedSandbox<TestBackend>
 * prepares the request, spawns through the test backend and returns a SandboxChild. Launcher
 * builds the same default request, sandbox and /work runtime context each time. Tests edit its
 * shared BackendState before launching to script capabilities, spawn failures, output and the
 * child's waits. Other tests cover how each stage's failure is wrapped in a SandboxExecutionError,
 * what an ErasedChild forwards after its process is released, and how PipeReader and PipeWriter
 * report OS errors.
 */
#include "burrowkit/backend/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "backend_support.hpp"
#include "test_backend.hpp"

namespace burrowkit::backend {
namespace {

using BC = BackendCapability;
using testing::ok;
using testing::TestBackend;
using Kind = SandboxExecutionError::Kind;

struct Launcher {
  std::shared_ptr<testing::BackendState> state = std::make_shared<testing::BackendState>();
  // Built after state, from which it takes the backend's shared state; std::in_place constructs
  // the TestBackend inside the wrapper.
  ErasedSandbox<TestBackend> sandbox{std::in_place, state};
  compose::EffectiveSandbox effective = testing::Sides{}.sandbox();
  command::CommandRequest request = testing::true_request();

  Launcher() { state->capabilities = testing::all_capabilities_except(); }

  // Calls launch through the DynSandbox base reference, so each test exercises the erased
  // interface rather than TestBackend itself.
  std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch() const {
    const DynSandbox& erased = sandbox;
    return erased.launch(request, effective, testing::context_in("/work"));
  }
};

// Reads in 4-byte chunks, so "hello" takes several calls. A zero count means end of stream, which
// the pipe reports only once every write end is closed.
std::string read_all(PipeReader& reader) {
  std::string out;
  std::byte buffer[4];
  for (;;) {
    const std::size_t got = ok(reader.read(buffer));
    if (got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), got);
  }
}

TEST(DynSandbox, AnnouncesTheBackendsIdentityAndCapabilities) {
  const Launcher launcher;
  const DynSandbox& erased = launcher.sandbox;
  // The erased identity must equal the identity of the wrapped backend.
  EXPECT_TRUE(erased.identity() == launcher.sandbox.backend().identity());
  EXPECT_TRUE(erased.identity() == erased.identity());
  EXPECT_EQ(erased.capabilities(), testing::all_capabilities_except());
}

TEST(DynSandbox, LaunchPreparesAndSpawnsThroughTheAccessors) {
  Launcher launcher;
  launcher.state->stdout_text = "hello";
  auto child = ok(launcher.launch());

  ASSERT_TRUE(launcher.state->last_spawn);
  const testing::SpawnRecord& spawned = *launcher.state->last_spawn;
  EXPECT_EQ(spawned.program, "/bin/true");
  EXPECT_EQ(spawned.working_directory, "/work");
  // The host environment from BackendState, passed whole under the default Core base.
  EXPECT_EQ(spawned.environment,
            (std::map<std::string, std::string>{{"HOME", "/home/u"}, {"PATH", "/bin"}}));
  EXPECT_EQ(spawned.stdio, (StdioModes{command::StdioMode::Null, command::StdioMode::Pipe,
                                       command::StdioMode::Pipe}));

  // 4242 is the fixed id that TestBackend::spawn gives each child.
  EXPECT_EQ(child->id(), 4242u);
  EXPECT_EQ(child->stdin(), nullptr) << "stdin is not piped";
  EXPECT_EQ(child->take_stdin(), std::nullopt);
  ASSERT_NE(child->stdout(), nullptr);
  // Taking a pipe empties the child's slot, so both stdout() and a second take then give nothing.
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(child->stdout(), nullptr);
  EXPECT_EQ(child->take_stdout(), std::nullopt);
  ASSERT_NE(child->stderr(), nullptr);
  // The default script is not running and has status 0, so wait and try_wait both answer 0.
  EXPECT_EQ(ok(child->wait()), 0);
  EXPECT_EQ(ok(child->try_wait()), std::optional<ExitStatus>(0));
  EXPECT_TRUE(child->kill());
  // The output was written into the pipe before spawn returned, and its write end closed. The
  // taken reader therefore still yields it after the child has been waited on and killed.
  EXPECT_EQ(read_all(*out), "hello") << "a taken pipe outlives nothing it depends on";
}

TEST(DynSandbox, PreparationFailuresAreWrappedOnce) {
  Launcher launcher;
  launcher.state->capabilities = testing::all_capabilities_except({BC::StdioPipe});
  auto result = launcher.launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Prepare);
  // Three layers in one message: the preparation prefix, the TestError from contract_failure, and
  // the contract error's own text. The prefix appears only once.
  EXPECT_EQ(result.error().message(),
            "sandbox preparation failed: test backend contract: backend cannot safely enforce "
            "required capability: piped standard streams");
  // The direct source is the backend's TestError.
  const auto* backend_error =
      dynamic_cast<const testing::TestError*>(result.error().source().get());
  ASSERT_NE(backend_error, nullptr);
  // find_in_chain follows sources down to the BackendContractError carried as the TestError's
  // cause.
  const auto* contract = base::find_in_chain<BackendContractError>(result.error());
  ASSERT_NE(contract, nullptr);
  EXPECT_EQ(*contract, BackendContractError::unsupported_capability(BC::StdioPipe));
  // Preparation failed, so spawn never ran and nothing was recorded.
  EXPECT_FALSE(launcher.state->last_spawn);
}

TEST(DynSandbox, SpawnFailuresLeaveNoChild) {
  Launcher launcher;
  // spawn_failure is checked only after every accessor read has succeeded.
  launcher.state->spawn_failure = "no such program";
  auto result = launcher.launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Spawn);
  EXPECT_EQ(result.error().message(), "sandbox launch failed: no such program");
  EXPECT_EQ(result.error().debug(), R"(Spawn { source: "no such program" })");
}

TEST(ErasedChild, WrapsFailuresByStage) {
  Launcher launcher;
  // Every failure text is set, so each of the three operations fails at its own stage.
  launcher.state->script = {.running = true,
                            .try_wait_failure = "poll failed",
                            .wait_failure = "wait failed",
                            .kill_failure = "kill failed"};
  auto child = ok(launcher.launch());

  auto status = child->try_wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), Kind::TryWait);
  EXPECT_EQ(status.error().message(), "sandbox status check failed: poll failed");
  auto waited = child->wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), Kind::Wait);
  EXPECT_EQ(waited.error().message(), "sandbox wait failed: wait failed");
  auto killed = child->kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind(), Kind::Kill);
  EXPECT_EQ(killed.error().message(), "sandbox termination failed: kill failed");
  // The wrapped error keeps the backend's TestError as its source.
  EXPECT_NE(dynamic_cast<const testing::TestError*>(killed.error().source().get()), nullptr);
}

TEST(ErasedChild, ForwardsRunningStatusAndReleasedProcesses) {
  Launcher launcher;
  // 256 is an arbitrary scripted status, passed through unchanged.
  launcher.state->script = {.running = true, .status = 256};
  auto child = ok(launcher.launch());
  EXPECT_EQ(ok(child->try_wait()), std::nullopt);
  // kill clears running, so the next try_wait reports the scripted status.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(ok(child->try_wait()), std::optional<ExitStatus>(256));

  // The child is an ErasedChild over TestChild, which gives access to the wrapped child.
  auto* erased = dynamic_cast<ErasedChild<testing::TestChild, testing::TestError>*>(child.get());
  ASSERT_NE(erased, nullptr);
  // After release, id is 0 and every pipe getter and take answers nothing, even though the slots
  // still hold pipes.
  erased->child().release();
  EXPECT_EQ(child->id(), 0u);
  EXPECT_EQ(child->stdout(), nullptr);
  EXPECT_EQ(child->take_stderr(), std::nullopt);
}

TEST(ErasedChild, PipedStdinReachesTheChild) {
  Launcher launcher;
  launcher.request = std::move(launcher.request).with_stdin(command::StdioMode::Pipe);
  auto child = ok(launcher.launch());
  ASSERT_NE(child->stdin(), nullptr);
  auto in = child->take_stdin();
  ASSERT_TRUE(in);
  EXPECT_EQ(child->stdin(), nullptr);
  const char text[] = "input";
  // The span covers five characters, leaving out the string literal's terminating zero.
  EXPECT_EQ(ok(in->write(std::as_bytes(std::span(text, 5)))), 5u);
  // Dropping the writer closes its descriptor, so read_all on the peer stops after "input".
  in.reset();  // closes the write end
  // stdin_peer is the read end kept by the backend; its descriptor is moved out of the shared
  // UniqueFd into the reader.
  PipeReader peer(std::move(*launcher.sandbox.backend().stdin_peer()));
  EXPECT_EQ(read_all(peer), "input");
}

TEST(SandboxExecutionError, MessagesPerStage) {
  struct Case {
    Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {Kind::Prepare, "sandbox preparation failed: boom", R"(Prepare { source: "boom" })"},
      {Kind::Spawn, "sandbox launch failed: boom", R"(Spawn { source: "boom" })"},
      {Kind::TryWait, "sandbox status check failed: boom", R"(TryWait { source: "boom" })"},
      {Kind::Wait, "sandbox wait failed: boom", R"(Wait { source: "boom" })"},
      {Kind::Kill, "sandbox termination failed: boom", R"(Kill { source: "boom" })"},
  };
  for (const Case& c : cases) {
    // wrap stores a copy of the TestError as the source, so its message stays reachable.
    const auto error = SandboxExecutionError::wrap(c.kind, testing::TestError("boom"));
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.debug(), c.debug);
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->message(), "boom");
  }
}

TEST(Pipes, ReadAndWriteReportOsErrors) {
  auto [read_end, write_end] = testing::make_pipe();
  // Reading from the write end of a pipe fails with EBADF.
  PipeReader reader(std::move(write_end));  // the wrong end: reading fails
  std::byte buffer[1];
  auto read = reader.read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), EBADF);
  // Writing to the read end fails the same way.
  PipeWriter writer(std::move(read_end));
  auto written = writer.write(std::as_bytes(std::span("x", 1)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), EBADF);
}

}  // namespace
}  // namespace burrowkit::backend
