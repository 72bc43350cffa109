// A small backend for the interface tests: it prepares through `prepare_for`, reads
// every field of the prepared request through the checking accessors when it spawns,
// and hands out a child whose pipes are real and whose waits follow a script.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::backend::testing {

// An error with an optional cause. message() joins its own text and the cause's message with ": ",
// which produces the chained texts the sandbox tests compare.
class TestError final : public base::Error {
 public:
  explicit TestError(std::string text, std::shared_ptr<const base::Error> cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return cause_ ? text_ + ": " + cause_->message() : text_; }
  std::shared_ptr<const base::Error> source() const override { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const base::Error> cause_;
};

// Keeps the contract error as the cause, where find_in_chain can find it.
inline TestError contract_failure(BackendContractError error) {
  return TestError("test backend contract",
                   std::make_shared<const BackendContractError>(std::move(error)));
}

// What the child's waits answer; a set failure text makes that operation fail.
struct ChildScript {
  // While true, try_wait answers nullopt; kill sets it to false.
  bool running = false;
  ExitStatus status = 0;
  // Each failure text is checked before anything else in its operation.
  std::optional<std::string> try_wait_failure = std::nullopt;
  std::optional<std::string> wait_failure = std::nullopt;
  std::optional<std::string> kill_failure = std::nullopt;
};

// What `spawn` read through the accessors.
struct SpawnRecord {
  std::string program;
  std::string working_directory;
  std::map<std::string, std::string> environment;
  StdioModes stdio{};
  command::TimeoutPolicy::Kind timeout = command::TimeoutPolicy::Kind::BackendDefault;
};

// Shared with the test, so that a backend's answers can change after preparation.
struct BackendState {
  BackendCapabilities capabilities;
  // The input handed to apply_environment for any base other than None.
  std::map<std::string, std::string> host_environment{{"HOME", "/home/u"}, {"PATH", "/bin"}};
  std::optional<std::string> spawn_failure;
  std::string stdout_text;
  ChildScript script;
  // Set only after every accessor read and the spawn_failure check have passed.
  std::optional<SpawnRecord> last_spawn;
};

// Returns {read end, write end}. O_CLOEXEC keeps both ends from being inherited across exec, and
// the function aborts if pipe2 fails.
inline std::pair<base::UniqueFd, base::UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// A scripted child: it holds real pipe ends, and its waits and kill answer from a ChildScript
// copied at spawn time.
class TestChild {
 public:
  TestChild(std::uint32_t pid, std::optional<PipeWriter> in, std::optional<PipeReader> out,
            std::optional<PipeReader> err, ChildScript script)
      : pid_(pid),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        stderr_(std::move(err)),
        script_(std::move(script)) {}

  std::uint32_t id() const { return pid_; }
  PipeWriter* stdin() { return held(stdin_); }
  PipeReader* stdout() { return held(stdout_); }
  PipeReader* stderr() { return held(stderr_); }
  std::optional<PipeWriter> take_stdin() { return take(stdin_); }
  std::optional<PipeReader> take_stdout() { return take(stdout_); }
  std::optional<PipeReader> take_stderr() { return take(stderr_); }

  // A scripted failure wins first; otherwise a running child has no status yet.
  std::expected<std::optional<ExitStatus>, TestError> try_wait() {
    if (script_.try_wait_failure) return std::unexpected(TestError(*script_.try_wait_failure));
    if (script_.running) return std::nullopt;
    return script_.status;
  }
  std::expected<ExitStatus, TestError> wait() {
    if (script_.wait_failure) return std::unexpected(TestError(*script_.wait_failure));
    return script_.status;
  }
  // On success, running is cleared so a later try_wait yields the status.
  std::expected<void, TestError> kill() {
    if (script_.kill_failure) return std::unexpected(TestError(*script_.kill_failure));
    script_.running = false;
    return {};
  }

  // Gives the process up, as a child does once its boundary passed to someone else.
  void release() { pid_ = 0; }

 private:
  template <class Pipe>
  Pipe* held(std::optional<Pipe>& slot) {
    // A released child (pid 0) hides every pipe, whether or not its slot is filled.
    return pid_ != 0 && slot ? &*slot : nullptr;
  }
  template <class Pipe>
  std::optional<Pipe> take(std::optional<Pipe>& slot) {
    if (pid_ == 0 || !slot) return std::nullopt;
    // Moving leaves the optional engaged with a moved-from pipe, so reset is needed to empty the
    // slot.
    std::optional<Pipe> out = std::move(slot);
    slot.reset();
    return out;
  }

  std::uint32_t pid_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
  ChildScript script_;
};

class TestBackend final : public SandboxBackend {
 public:
  using PreparedRequest = PreparedBackendRequest;
  using Child = TestChild;
  using Error = TestError;

  // Each instance creates its own identity, so two backends with equal state still differ.
  explicit TestBackend(std::shared_ptr<BackendState> state)
      : state_(std::move(state)), identity_(BackendIdentity::create()) {}

  BackendIdentity identity() const override { return identity_; }
  BackendCapabilities capabilities() const override { return state_->capabilities; }

  std::expected<PreparedBackendRequest, TestError> prepare(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& runtime) const {
    // The same path Fixture::prepare takes; only the error is wrapped here.
    auto prepared = BackendRequest::create(request, sandbox).prepare_for(*this, runtime);
    if (!prepared) return std::unexpected(contract_failure(std::move(prepared.error())));
    return std::move(*prepared);
  }

  std::expected<TestChild, TestError> spawn(PreparedBackendRequest prepared) const {
    // Every accessor is read before spawn_failure is checked, so a failed recheck stops the spawn
    // first.
    auto record = read(prepared);
    if (!record) return std::unexpected(std::move(record.error()));
    if (state_->spawn_failure) return std::unexpected(TestError(*state_->spawn_failure));
    state_->last_spawn = *record;

    std::optional<PipeWriter> in;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
    if (record->stdio[0] == command::StdioMode::Pipe) {
      auto [read_end, write_end] = make_pipe();
      // The child writes into this end; the backend keeps the read end as stdin_peer.
      in.emplace(std::move(write_end));
      stdin_peer_ = std::make_shared<base::UniqueFd>(std::move(read_end));
    }
    if (record->stdio[1] == command::StdioMode::Pipe) {
      auto [read_end, write_end] = make_pipe();
      // The "command" writes its output and exits.
      if (::write(write_end.get(), state_->stdout_text.data(), state_->stdout_text.size()) < 0) {
        return std::unexpected(TestError("write failed"));
      }
      out.emplace(std::move(read_end));
    }
    // Only the read end is kept, and the write end is closed at once, so reading stderr yields end
    // of stream immediately.
    if (record->stdio[2] == command::StdioMode::Pipe) err.emplace(make_pipe().first);
    return TestChild(4242, std::move(in), std::move(out), std::move(err), state_->script);
  }

  // The other end of the last child's stdin pipe.
  const std::shared_ptr<base::UniqueFd>& stdin_peer() const { return stdin_peer_; }

 private:
  // Reads each field through its checking accessor in a fixed order. The first failure is
  // returned, wrapped by contract_failure.
  std::expected<SpawnRecord, TestError> read(const PreparedBackendRequest& prepared) const {
    SpawnRecord record;
    auto spec = prepared.command_spec(*this);
    if (!spec) return std::unexpected(contract_failure(std::move(spec.error())));
    record.program = spec->program();
    auto directory = prepared.working_directory(*this);
    if (!directory) return std::unexpected(contract_failure(std::move(directory.error())));
    record.working_directory = *directory;
    auto sandbox = prepared.sandbox(*this);
    if (!sandbox) return std::unexpected(contract_failure(std::move(sandbox.error())));
    // A None base gets an empty map; every other base gets the whole host environment, and
    // apply_environment filters it.
    const auto base = sandbox->get().environment().effective_base();
    command::EnvironmentInput input{base == command::EnvironmentBase::None
                                        ? std::map<std::string, std::string>{}
                                        : state_->host_environment,
                                    base};
    auto environment = prepared.apply_environment(*this, std::move(input));
    if (!environment) return std::unexpected(contract_failure(std::move(environment.error())));
    record.environment = std::move(*environment);
    auto stdio = prepared.stdio(*this);
    if (!stdio) return std::unexpected(contract_failure(std::move(stdio.error())));
    record.stdio = *stdio;
    auto timeout = prepared.timeout_policy(*this);
    if (!timeout) return std::unexpected(contract_failure(std::move(timeout.error())));
    record.timeout = timeout->kind();
    return record;
  }

  std::shared_ptr<BackendState> state_;
  BackendIdentity identity_;
  // Mutable because spawn is const and replaces it at each piped-stdin spawn.
  mutable std::shared_ptr<base::UniqueFd> stdin_peer_;
};

// Checks that TestBackend meets the Sandbox concept that ErasedSandbox is used with.
static_assert(Sandbox<TestBackend>);

// Every capability but the listed ones.
inline BackendCapabilities all_capabilities_except(
    std::initializer_list<BackendCapability> missing = {}) {
  BackendCapabilities set;
  // Covers the capabilities whose values run from 0 to kBackendCapabilityCount - 1, adding each
  // one not listed in missing.
  for (std::size_t i = 0; i < kBackendCapabilityCount; ++i) {
    const auto capability = static_cast<BackendCapability>(i);
    bool skip = false;
    for (BackendCapability m : missing) skip = skip || m == capability;
    if (!skip) set = set.with(capability);
  }
  return set;
}

}  // namespace burrowkit::backend::testing
