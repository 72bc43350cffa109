// The interface between callers and a sandbox backend. A backend implements the static
// form (`Sandbox`: prepare and spawn, with its own prepared-request, child and error
// types); the type-erased form (`DynSandbox`, children as `SandboxChild` objects) is
// built once on top of it for every backend, and wraps each backend failure in a
// `SandboxExecutionError` naming the stage.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "burrowkit/backend/execution_error.hpp"
#include "burrowkit/backend/pipe.hpp"
#include "burrowkit/backend/request.hpp"
#include "burrowkit/backend/sandbox_backend.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::backend {

// The raw wait status as the operating system reports it; interpreting it is the
// caller's business.
using ExitStatus = std::int32_t;

// What a caller waiting for a child blocks on between two `try_wait` calls, so that it
// wakes when something happens instead of asking at a fixed pace.
struct WaitSignal {
  // The caller's own descriptor (close-on-exec); readable once `try_wait` may have
  // something to report: the child's end, a guard's failure. None: ask at a steady pace.
  base::UniqueFd descriptor;
  // Some guard reports through no descriptor: ask at a steady pace all the same, the
  // descriptor only making the end come sooner.
  bool needs_polling = false;
};

// A running child whose failures are `E`. Every operation but `id` needs exclusive
// access. `id` is 0 once the child holds no process. The borrowing stream accessors
// and the `take_` ones answer nothing when the stream is not piped, already taken or
// no process is held.
template <class C, class E>
concept SandboxChildOf = requires(C& child, const C& held) {
  { held.id() } -> std::same_as<std::uint32_t>;
  { child.stdin() } -> std::same_as<PipeWriter*>;
  { child.stdout() } -> std::same_as<PipeReader*>;
  { child.stderr() } -> std::same_as<PipeReader*>;
  { child.take_stdin() } -> std::same_as<std::optional<PipeWriter>>;
  { child.take_stdout() } -> std::same_as<std::optional<PipeReader>>;
  { child.take_stderr() } -> std::same_as<std::optional<PipeReader>>;
  { child.try_wait() } -> std::same_as<std::expected<std::optional<ExitStatus>, E>>;
  { child.wait() } -> std::same_as<std::expected<ExitStatus, E>>;
  { child.kill() } -> std::same_as<std::expected<void, E>>;
};

// A child may also offer `wait_signal()`, as `SandboxChild` describes it; without it its
// callers poll.
template <class C>
concept SignalsWaits = requires(C& child) {
  { child.wait_signal() } -> std::same_as<WaitSignal>;
};

// The static form. `prepare` builds its request with `BackendRequest::prepare_for` and
// may add checks of its own; `spawn` consumes it.
template <class B>
concept Sandbox = std::derived_from<B, SandboxBackend> &&
    std::derived_from<typename B::Error, base::Error> &&
    SandboxChildOf<typename B::Child, typename B::Error> &&
    requires(const B& backend, const command::CommandRequest& request,
             const compose::EffectiveSandbox& sandbox, const policy::PathResolutionContext& runtime,
             typename B::PreparedRequest prepared) {
  {
    backend.prepare(request, sandbox, runtime)
    } -> std::same_as<std::expected<typename B::PreparedRequest, typename B::Error>>;
  {
    backend.spawn(std::move(prepared))
    } -> std::same_as<std::expected<typename B::Child, typename B::Error>>;
};

// A running child behind the type-erased interface. Dropping it drops the backend's
// child, whose own teardown then runs.
class SandboxChild {
 public:
  virtual ~SandboxChild() = default;

  virtual std::uint32_t id() const = 0;
  virtual PipeWriter* stdin() = 0;
  virtual PipeReader* stdout() = 0;
  virtual PipeReader* stderr() = 0;
  virtual std::optional<PipeWriter> take_stdin() = 0;
  virtual std::optional<PipeReader> take_stdout() = 0;
  virtual std::optional<PipeReader> take_stderr() = 0;
  // Nothing while the child runs; never blocks for a running child.
  virtual std::expected<std::optional<ExitStatus>, SandboxExecutionError> try_wait() = 0;
  virtual std::expected<ExitStatus, SandboxExecutionError> wait() = 0;
  // Success once the child is terminated and its exit confirmed.
  virtual std::expected<void, SandboxExecutionError> kill() = 0;
  // What to block on between two `try_wait` calls. Like every operation but `id`, it
  // needs exclusive access; the descriptor it returns does not, and stays valid
  // whatever happens to the child.
  virtual WaitSignal wait_signal() { return {}; }
};

// Owns one backend child and forwards to it; failures of the three waiting and
// killing operations become TryWait, Wait and Kill with the backend error as source.
template <class C, class E>
requires SandboxChildOf<C, E>
class ErasedChild final : public SandboxChild {
 public:
  explicit ErasedChild(C child) : child_(std::move(child)) {}

  std::uint32_t id() const override { return child_.id(); }
  PipeWriter* stdin() override { return child_.stdin(); }
  PipeReader* stdout() override { return child_.stdout(); }
  PipeReader* stderr() override { return child_.stderr(); }
  std::optional<PipeWriter> take_stdin() override { return child_.take_stdin(); }
  std::optional<PipeReader> take_stdout() override { return child_.take_stdout(); }
  std::optional<PipeReader> take_stderr() override { return child_.take_stderr(); }

  std::expected<std::optional<ExitStatus>, SandboxExecutionError> try_wait() override {
    auto status = child_.try_wait();
    if (!status) return std::unexpected(wrap(SandboxExecutionError::Kind::TryWait, status));
    return *status;
  }
  std::expected<ExitStatus, SandboxExecutionError> wait() override {
    auto status = child_.wait();
    if (!status) return std::unexpected(wrap(SandboxExecutionError::Kind::Wait, status));
    return *status;
  }
  std::expected<void, SandboxExecutionError> kill() override {
    auto done = child_.kill();
    if (!done) return std::unexpected(wrap(SandboxExecutionError::Kind::Kill, done));
    return {};
  }
  WaitSignal wait_signal() override {
    if constexpr (SignalsWaits<C>) {
      return child_.wait_signal();
    } else {
      return {};
    }
  }

  C& child() { return child_; }

 private:
  template <class Result>
  static SandboxExecutionError wrap(SandboxExecutionError::Kind kind, Result& failed) {
    return SandboxExecutionError::wrap(kind, std::move(failed.error()));
  }

  C child_;
};

// The type-erased form that callers hold.
class DynSandbox : public SandboxBackend {
 public:
  // Prepares `request` against `sandbox` and spawns it; a refused preparation is
  // Prepare and a failed start Spawn, each keeping the backend's error as source.
  virtual std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& runtime) const = 0;
};

// The one implementation of launching, for every backend. The prepared request lives
// only inside this call; nothing happens between preparing and spawning.
template <Sandbox B>
std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch_with(
    const B& backend, const command::CommandRequest& request,
    const compose::EffectiveSandbox& sandbox, const policy::PathResolutionContext& runtime) {
  using Kind = SandboxExecutionError::Kind;
  auto prepared = backend.prepare(request, sandbox, runtime);
  if (!prepared) {
    return std::unexpected(SandboxExecutionError::wrap(Kind::Prepare, std::move(prepared.error())));
  }
  auto child = backend.spawn(std::move(*prepared));
  if (!child) {
    return std::unexpected(SandboxExecutionError::wrap(Kind::Spawn, std::move(child.error())));
  }
  return std::make_unique<ErasedChild<typename B::Child, typename B::Error>>(std::move(*child));
}

// A backend presented as a `DynSandbox`, owning it.
template <Sandbox B>
class ErasedSandbox final : public DynSandbox {
 public:
  explicit ErasedSandbox(B backend) : backend_(std::move(backend)) {}
  template <class... Args>
  explicit ErasedSandbox(std::in_place_t, Args&&... args) : backend_(std::forward<Args>(args)...) {}

  BackendIdentity identity() const override { return backend_.identity(); }
  BackendCapabilities capabilities() const override { return backend_.capabilities(); }
  std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& runtime) const override {
    return launch_with(backend_, request, sandbox, runtime);
  }

  const B& backend() const { return backend_; }

 private:
  B backend_;
};

}  // namespace burrowkit::backend
