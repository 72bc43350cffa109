// The end shared by plain and escalated launches: the runtime's outcome, obtained without
// the interpreter lock, becomes a `SandboxProcess` or an exception once the lock is back.
#pragma once

#include <expected>
#include <memory>

#include "burrowkit/runtime/runtime_error.hpp"
#include "burrowkit/runtime/sandbox_process.hpp"
#include "conversions.hpp"
#include "python.hpp"

namespace burrowkit::python {

using LaunchOutcome =
    std::expected<std::shared_ptr<runtime::SandboxProcess>, runtime::RuntimeError>;

// The new process object, or the raised failure (null). Needs the interpreter lock.
PyObject* finish_launch(LaunchOutcome outcome, RuntimeEntry entry);

}  // namespace burrowkit::python
