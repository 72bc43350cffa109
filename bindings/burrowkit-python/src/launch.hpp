// The launch step shared by plain and escalated launches: the backend starts the child
// without the interpreter lock, and the outcome becomes a `SandboxProcess` or an
// exception once the lock is back.
#pragma once

#include <expected>
#include <memory>
#include <variant>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/config/source_location.hpp"
#include "exceptions.hpp"
#include "runtime_state.hpp"
#include "sandbox_process.hpp"

namespace burrowkit::python {

// A launch the backend refused, raised as a located diagnostic of the runtime's profile.
struct LaunchFailure {
  backend::SandboxExecutionError error;
  command::CommandSpec command;
  config::ProfileSourceContext context;
};

using LaunchOutcome =
    std::expected<std::shared_ptr<ChildState>, std::variant<PendingException, LaunchFailure>>;

// Launches `request` in `sandbox` through the runtime's backend. No interpreter lock.
LaunchOutcome launch_child(const RuntimeState& state, const command::CommandRequest& request,
                           const compose::EffectiveSandbox& sandbox,
                           const policy::PathResolutionContext& context);

// The new process object, or the raised failure (null). Needs the interpreter lock.
PyObject* finish_launch(LaunchOutcome outcome);

}  // namespace burrowkit::python
