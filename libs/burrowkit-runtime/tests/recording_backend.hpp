// A backend that launches nothing: it records what a runtime asks it to launch and
// refuses, so tests see which launches got past the runtime's own rules.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/runtime/runtime.hpp"

namespace burrowkit::runtime::testing {

class NotLaunched final : public base::Error {
 public:
  std::string message() const override { return "not launched"; }
};

class RecordingBackend final : public backend::DynSandbox {
 public:
  // The programs launched so far, shared with the test after the runtime takes the
  // backend.
  struct Record {
    std::mutex mutex;
    std::vector<std::string> programs;
  };

  explicit RecordingBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  backend::BackendIdentity identity() const override { return identity_; }
  backend::BackendCapabilities capabilities() const override { return {}; }
  std::expected<std::unique_ptr<backend::SandboxChild>, backend::SandboxExecutionError> launch(
      const command::CommandRequest& request, const compose::EffectiveSandbox&,
      const policy::PathResolutionContext&) const override {
    std::lock_guard lock(record_->mutex);
    record_->programs.push_back(base::to_utf8_lossy(request.command().program()));
    return std::unexpected(backend::SandboxExecutionError::wrap(
        backend::SandboxExecutionError::Kind::Spawn, NotLaunched()));
  }

  // A factory for `Runtime::create` and the record it fills.
  static std::pair<Runtime::BackendFactory, std::shared_ptr<Record>> factory() {
    auto record = std::make_shared<Record>();
    Runtime::BackendFactory make = [record](const config::ResolvedProfile&,
                                            const std::vector<std::string>&)
        -> std::expected<std::unique_ptr<backend::DynSandbox>, RuntimeError> {
      return std::make_unique<RecordingBackend>(record);
    };
    return {std::move(make), record};
  }

 private:
  std::shared_ptr<Record> record_;
  backend::BackendIdentity identity_ = backend::BackendIdentity::create();
};

}  // namespace burrowkit::runtime::testing
